// Telnet terminals. Output is pulled: the GUI polls telnet_read_output.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "models.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::api {

boost::asio::awaitable<Result<void>> telnet_connect(std::string session_id, FfiTelnetConfig config);
// Success means queued for the server, not delivered.
boost::asio::awaitable<Result<void>> telnet_write(std::string session_id, Bytes data);
boost::asio::awaitable<Result<void>> telnet_resize(std::string session_id, uint16_t cols, uint16_t rows);
Result<Bytes> telnet_read_output(std::string session_id);
Result<void> telnet_disconnect(std::string session_id);
bool telnet_is_connected(std::string session_id);

}  // namespace korvane::api
