// Opening a TCP connection from a coroutine: the one way every client here
// reaches a server (SSH, telnet, remote desktops and their gateway, Redis,
// the targets of remote forwards, korvane-mcp's link to the application).
//
// Asio opens sockets without close-on-exec, so a process started meanwhile
// (a local shell) would inherit the connection; each socket here is
// close-on-exec from the start.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/result.h"

namespace korvane::net {

// Whether each socket carries TCP keepalive with the settings in force
// (net/tcp_keepalive.h) from before it connects, so that a connect into a
// network gone silent also ends at their bound.
enum class SocketKeepalive { off, on };

// Resolves `host` and tries its addresses in turn. The error is the
// resolver's or the last attempt's, so callers can tell a refused connection
// from a silent host. With a `limit`, lookup and attempts together end
// there with asio::error::timed_out; without one the system's own timeouts
// apply.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket, boost::system::error_code>> tcp_connect(
    std::string host, uint16_t port, std::optional<std::chrono::steady_clock::duration> limit = std::nullopt,
    SocketKeepalive keepalive = SocketKeepalive::off);

}  // namespace korvane::net
