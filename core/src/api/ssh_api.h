// SSH sessions, shells and commands: the sessions live in the SSH session
// table under the id create_session returns.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/stream_sink.h"
#include "models.h"
#include "util/bytes.h"
#include "util/result.h"
#include "util/text_block.h"

namespace korvane::api {

boost::asio::awaitable<std::string> create_session(FfiSshHost host);
boost::asio::awaitable<Result<void>> connect_session(std::string session_id, std::optional<std::string> password,
                                                     std::optional<std::string> private_key,
                                                     std::optional<std::string> passphrase,
                                                     std::optional<FfiJumpConfig> jump);
// Signs in with keys held by SSH agents; the offered-key label, which the
// GUI may hand back as the preferred key next time.
boost::asio::awaitable<Result<std::optional<std::string>>> connect_session_via_agent(
    std::string session_id, std::optional<std::string> preferred_key);
boost::asio::awaitable<void> disconnect_session(std::string session_id);
boost::asio::awaitable<bool> is_session_connected(std::string session_id);
boost::asio::awaitable<std::vector<std::string>> cleanup_dead_sessions();

boost::asio::awaitable<Result<void>> open_shell(std::string session_id, int32_t cols, int32_t rows);
boost::asio::awaitable<Result<void>> resize_terminal(std::string session_id, int32_t cols, int32_t rows);
boost::asio::awaitable<Result<void>> write_to_terminal(std::string session_id, Bytes data);
boost::asio::awaitable<Result<Bytes>> read_terminal_output(std::string session_id);
boost::asio::awaitable<Result<void>> terminal_output_stream(std::string session_id, bridge::StreamSink<Bytes> sink);
boost::asio::awaitable<std::optional<int64_t>> terminal_shell_exit(std::string session_id);

// The command's output goes to the GUI as it came, as text (invalid UTF-8
// and NUL replaced by U+FFFD on the way).
boost::asio::awaitable<Result<TextBlock>> exec_command(std::string session_id, std::string command);

}  // namespace korvane::api
