// Local terminals (async runtime): open, stream, write, resize and close.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/stream_sink.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::api {

// cols and rows are signed 32-bit values, passed through to the terminal module unchanged.
boost::asio::awaitable<Result<void>> local_terminal_open(std::string session_id, std::optional<std::string> command,
                                                         std::optional<std::string> working_directory, int32_t cols,
                                                         int32_t rows);
// The terminal's output arrives as Bytes in the sink; the call returns once the sink is attached.
boost::asio::awaitable<Result<void>> local_terminal_output_stream(std::string session_id,
                                                                  bridge::StreamSink<Bytes> sink);
boost::asio::awaitable<Result<void>> local_terminal_write(std::string session_id, Bytes data);
boost::asio::awaitable<Result<void>> local_terminal_resize(std::string session_id, int32_t cols, int32_t rows);
// Has no error result; closing a session is always reported as done.
boost::asio::awaitable<void> local_terminal_close(std::string session_id);

}  // namespace korvane::api
