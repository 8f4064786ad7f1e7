// Port forwards on SSH sessions: local, remote and dynamic (SOCKS5) forwards
// in the forward registry of the SSH session table, and unlisted local
// forwards on a free loopback port that the GUI opens to reach a service
// behind a server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models.h"
#include "util/result.h"

namespace korvane::api {

boost::asio::awaitable<Result<FfiTunnel>> start_local_forward(std::string session_id, std::string local_host,
                                                              uint16_t local_port, std::string remote_host,
                                                              uint16_t remote_port);
boost::asio::awaitable<Result<FfiTunnel>> start_remote_forward(std::string session_id, std::string remote_host,
                                                               uint16_t remote_port, std::string local_host,
                                                               uint16_t local_port);
boost::asio::awaitable<Result<FfiTunnel>> start_dynamic_forward(std::string session_id, std::string local_host,
                                                                uint16_t local_port);
boost::asio::awaitable<void> stop_forward(std::string forward_id);
boost::asio::awaitable<std::vector<FfiTunnel>> list_forwards(std::optional<std::string> session_id);

boost::asio::awaitable<Result<std::string>> ssh_open_local_forward(std::string session_id, std::string remote_host,
                                                                   uint16_t remote_port);
boost::asio::awaitable<void> ssh_close_local_forward(std::string listen_addr);

}  // namespace korvane::api
