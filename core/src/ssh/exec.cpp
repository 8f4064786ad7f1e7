#include "ssh/exec.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <string_view>

#include "text_helpers.h"

namespace korvane::ssh {

namespace asio = boost::asio;

namespace {

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One command's channel and what it printed. The owner thread fills it; the
// awaiting call reads it after the finish signal.
struct ExecRun {
  explicit ExecRun(asio::any_io_executor exec, size_t read_limit, bool whole_chunks, bool report)
      : signal(std::move(exec), 1), read_limit(read_limit), whole_chunks(whole_chunks), report(report) {}

  void finish() {
    if (finished) return;
    finished = true;
    signal.try_send(boost::system::error_code{});
  }

  Signal signal;
  const size_t read_limit;
  const bool whole_chunks;  // append a chunk whole while below the limit, else cut at the limit
  // Also keep standard error and the exit status, and so wait for the
  // channel's close: the status comes after the end of the output.
  const bool report;
  // Owner thread only.
  ssh_channel channel = nullptr;
  bool finished = false;
  // Written on the owner thread, read after the signal. Strings, so that
  // valid UTF-8 becomes the text without a copy.
  std::string out;
  std::string err;
  std::optional<uint32_t> exit_status;
  std::string exit_signal;
};

std::string_view as_chars(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Appends what `limit` leaves room for; true when the limit is reached.
bool append_capped(std::string& to, std::span<const uint8_t> bytes, size_t limit) {
  to.append(as_chars(bytes.first(std::min(bytes.size(), limit - to.size()))));
  return to.size() >= limit;
}

// Opens the channel, watches it and starts the command. Owner thread.
Result<void> start(Connection& conn, ssh_session session, const std::shared_ptr<ExecRun>& run,
                   const std::string& command) {
  auto opened = open_session_channel(session);
  if (!opened) return Err{std::move(opened).error()};
  ssh_channel channel = *opened;
  run->channel = channel;
  ChannelEvents events;
  events.data = [run](std::span<const uint8_t> bytes, bool is_stderr) {
    if (run->finished) return;
    if (is_stderr) {
      if (run->report && append_capped(run->err, bytes, run->read_limit)) run->finish();
      return;
    }
    if (run->whole_chunks) {
      if (run->out.size() < run->read_limit) run->out.append(as_chars(bytes));
      return;
    }
    if (append_capped(run->out, bytes, run->read_limit)) run->finish();
  };
  events.exit_status = [run](uint32_t status) { run->exit_status = status; };
  events.exit_signal = [run](std::string_view signal) { run->exit_signal = signal; };
  events.eof = [run] {
    if (!run->report) run->finish();
  };
  events.close = [run] {
    run->channel = nullptr;
    run->finish();
  };
  events.connection_lost = [run] {
    run->channel = nullptr;
    run->finish();
  };
  conn.watch_channel(channel, std::move(events));
  if (ssh_channel_request_exec(channel, command.c_str()) != SSH_OK) {
    std::string error = ssh_get_error(session);
    run->channel = nullptr;
    conn.close_channel(channel);
    return Err{error};
  }
  return {};
}

// A command's run and whether `until` ended it.
struct Ran {
  std::shared_ptr<ExecRun> run;
  bool stopped = false;
};

// Runs the command and waits for its end or for `until`; the channel is
// closed either way, and a command still running is hung up first.
asio::awaitable<Result<Ran, KorvaneError>> run_command(std::shared_ptr<Connection> conn, std::string command,
                                                      size_t read_limit, bool whole_chunks, bool report,
                                                      std::optional<asio::awaitable<void>> until) {
  using namespace asio::experimental::awaitable_operators;
  ConnectionUse use(conn);  // a command being run leaves the connection shared
  auto exec = co_await asio::this_coro::executor;
  auto run = std::make_shared<ExecRun>(exec, read_limit, whole_chunks, report);
  auto start_job = [conn, run, command = std::move(command)](ssh_session session) {
    return start(*conn, session, run, command);
  };
  auto started = co_await conn->call(std::move(start_job));
  if (!started) co_return Err{KorvaneError::ssh_connection("connection closed")};
  if (!started->ok()) co_return Err{KorvaneError::ssh_connection(std::move(started->error()))};

  bool stopped = false;
  if (until) {
    auto first = co_await (run->signal.async_receive(asio::use_awaitable) || std::move(*until));
    stopped = first.index() == 1;
  } else {
    co_await run->signal.async_receive(asio::use_awaitable);
  }

  auto close_job = [conn, run, stopped](ssh_session session) {
    run->finished = true;  // no more appends: `out` is read below
    if (!session || !run->channel) return;
    // Closing the channel alone leaves a command without a terminal running
    // until it next writes; the hang-up ends it. Servers that take no
    // signals ignore the request.
    if (stopped) ssh_channel_request_send_signal(run->channel, "HUP");
    conn->close_channel(std::exchange(run->channel, nullptr));
  };
  co_await conn->call(std::move(close_job));
  co_return Ran{run, stopped};
}

asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

KorvaneError output_exceeded() {
  return KorvaneError::ssh_connection("Command output exceeded 32 MB and was cut off.");
}


}  // namespace

asio::awaitable<Result<std::string, KorvaneError>> exec_on_handle(std::shared_ptr<Connection> connection,
                                                                  std::string command) {
  auto ran = co_await run_command(std::move(connection), std::move(command), kExecOutputLimit + 1, false, false,
                                  std::nullopt);
  if (!ran.ok()) co_return Err{std::move(ran.error())};
  std::string& out = ran->run->out;
  if (out.size() > kExecOutputLimit) co_return Err{output_exceeded()};
  co_return utf8_lossy_owned(std::move(out));
}

asio::awaitable<Result<ExecReport, KorvaneError>> exec_reporting(std::shared_ptr<Connection> connection,
                                                                  std::string command, asio::awaitable<void> until) {
  auto ran = co_await run_command(std::move(connection), std::move(command), kExecOutputLimit + 1, false, true,
                                  std::move(until));
  if (!ran.ok()) co_return Err{std::move(ran.error())};
  ExecRun& run = *ran->run;
  if (run.out.size() > kExecOutputLimit || run.err.size() > kExecOutputLimit) co_return Err{output_exceeded()};
  co_return ExecReport{.out = utf8_lossy_owned(std::move(run.out)),
                       .err = utf8_lossy_owned(std::move(run.err)),
                       .exit_status = run.exit_status,
                       .exit_signal = run.exit_signal,
                       .stopped = ran->stopped};
}

asio::awaitable<Result<std::optional<std::string>, KorvaneError>> exec_capped(std::shared_ptr<Connection> connection,
                                                                              std::string command,
                                                                              std::chrono::nanoseconds timeout) {
  auto ran = co_await run_command(std::move(connection), std::move(command), kCappedOutputLimit, true, false,
                                  sleep_for(timeout));
  if (!ran.ok()) co_return Err{std::move(ran.error())};
  if (ran->stopped) co_return std::optional<std::string>{};
  co_return std::optional<std::string>{utf8_lossy_owned(std::move(ran->run->out))};
}

}  // namespace korvane::ssh
