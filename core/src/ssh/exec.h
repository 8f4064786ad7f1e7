// One-shot remote commands, each on a fresh session channel beside the
// shell: no pseudo-terminal, no environment.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "ssh/connection.h"
#include "util/result.h"
#include "util/text_block.h"

namespace korvane::ssh {

// Most output exec_output returns; a command that prints more fails.
inline constexpr size_t kExecOutputLimit = size_t{32} << 20;
// exec_capped keeps appending whole chunks while it holds less than this.
inline constexpr size_t kCappedOutputLimit = size_t{1} << 20;

// Why `command` cannot be run as given, or absent: a NUL byte would end it
// early on the server (or be dropped by the shell that reads it), so that
// something else than the caller's text would run. Every command is checked
// before anything is sent; a caller may check beforehand too.
std::optional<std::string> command_refusal(std::string_view command);

// Runs `command` to its end, its standard input at its end from the start,
// and returns its standard output as the server sent it (the GUI's message
// repairs what is not UTF-8).
boost::asio::awaitable<Result<TextBlock, KorvaneError>> exec_output(std::shared_ptr<Connection> connection,
                                                                    std::string command);

// What a command left behind: both outputs (invalid UTF-8 replaced), its
// exit status, absent when the server reported none, and the signal that
// ended it, as the server names it ("KILL", "TERM"), empty when none.
struct ExecReport {
  std::string out;
  std::string err;
  std::optional<uint32_t> exit_status;
  std::string exit_signal;
  // The caller's `until` came first: the outputs are what came before it.
  bool stopped = false;
};

// Runs `command` to the close of its channel, keeping standard error, the
// exit status and the exit signal as well; either output beyond
// kExecOutputLimit fails the call. The command runs by the user's shell with
// its standard input at its end. Should the awaitable that `until` makes
// complete first, the command is ended on the server with everything it
// started in its process group (where the server runs a POSIX /bin/sh;
// elsewhere it is only sent a hang-up and its channel closed). `until` may
// be called twice: a server without such a shell has the command run again
// as it is, never having run it the first time.
boost::asio::awaitable<Result<ExecReport, KorvaneError>> exec_reporting(
    std::shared_ptr<Connection> connection, std::string command,
    std::function<boost::asio::awaitable<void>()> until);

// The same under a time limit counted from the command's start, keeping
// about the first MiB of output. Absent when the time ran out; the command
// is then sent a hang-up (which servers may ignore) and its channel closed.
boost::asio::awaitable<Result<std::optional<std::string>, KorvaneError>> exec_capped(
    std::shared_ptr<Connection> connection, std::string command, std::chrono::nanoseconds timeout);

}  // namespace korvane::ssh
