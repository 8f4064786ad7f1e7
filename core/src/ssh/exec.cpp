#include "ssh/exec.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "text_helpers.h"
#include "util/text_block.h"

namespace korvane::ssh {

namespace asio = boost::asio;

namespace {

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A command that exec_reporting may have to end is not sent as its own
// text. Without a terminal, OpenSSH's sshd makes the command's shell the
// leader of a process group of its own, yet many of its versions ignore the
// "signal" request, and a channel's close ends nothing that does not write:
// a command stopped that way runs on. So a fixed wrapper runs instead: it
// reports its process id, which is its group's, on standard error, reads the
// command's text from standard input to its end and hands that text,
// unchanged, to the user's own shell, with standard input at its end. To end
// the command, a second command signals that group (group_ender). The
// wrapper is written to parse alike in every common login shell, fish and
// csh included (nothing inside its single quotes that one of them reads
// otherwise: no quote, newline, "!" or doubled backslash), and runs /bin/sh
// itself; the command it hands on is still the user's shell's to run.
constexpr const char* kWrapper =
    "exec /bin/sh -c 'printf \"\\036korvane-pgid %s\\036\\n\" $$ >&2; c=$(cat; echo .); "
    "exec \"${SHELL:-/bin/sh}\" -c \"${c%.}\" </dev/null'";
// The wrapper's report; the digits of the group stand between the two.
constexpr std::string_view kGroupReport = "\x1ekorvane-pgid ";
constexpr std::string_view kGroupReportEnd = "\x1e\n";
// Standard error held back while the report is awaited (a login shell's
// start-up files may print first); beyond it the report is not coming.
constexpr size_t kPreambleLimit = 4096;
// How long a stop waits for the report of a command it caught at its start.
constexpr std::chrono::seconds kGroupReportWait{2};
// How long the group ender may take; it answers as soon as it has signalled.
constexpr std::chrono::seconds kGroupEnderLimit{10};

// Hangs up the process group `group` (or, on a server that gave the command
// no group of its own, the process) and wakes it should it be stopped; a
// second later, on its own, it kills whatever is left, so that programs that
// ignore the hang-up (nohup) end as well. The answer waits for none of that.
std::string group_ender(int64_t group) {
  return fmt::format(
      "exec /bin/sh -c 'p={}; g=-$p; kill -s 0 -- $g 2>/dev/null || g=$p; "
      "kill -s HUP -- $g 2>/dev/null || exit 0; kill -s CONT -- $g 2>/dev/null; "
      "(sleep 1; kill -s KILL -- $g) </dev/null >/dev/null 2>&1 &'",
      group);
}

// One command's channel and what it printed. The owner thread fills it; the
// awaiting call reads it after the finish signal.
struct ExecRun {
  explicit ExecRun(asio::any_io_executor exec, size_t read_limit, bool whole_chunks, bool report, bool wrapped)
      : signal(exec, 1), group_known(exec, 1), read_limit(read_limit), whole_chunks(whole_chunks), report(report),
        wrapped(wrapped), awaiting_report(wrapped) {}

  void finish() {
    if (finished) return;
    finished = true;
    signal.try_send(boost::system::error_code{});
    group_known.try_send(boost::system::error_code{});
  }

  Signal signal;
  // Sent once the wrapper's report is in, or the run has finished.
  Signal group_known;
  const size_t read_limit;
  const bool whole_chunks;  // append a chunk whole while below the limit, else cut at the limit
  // Also keep standard error and the exit status, and so wait for the
  // channel's close: the status comes after the end of the output.
  const bool report;
  const bool wrapped;  // run through kWrapper
  // Owner thread only.
  ssh_channel channel = nullptr;
  bool finished = false;
  bool awaiting_report;
  std::string preamble;  // standard error before the report
  // Written on the owner thread, read after the signal. Standard output is
  // filled on the connection's thread as it comes, up to 32 MiB: a block
  // that grows in place, which the GUI's message then takes whole.
  TextBlock out;
  std::string err;
  std::optional<uint32_t> exit_status;
  std::string exit_signal;
  std::optional<int64_t> group;  // the wrapper's process group
};

std::string_view as_chars(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Output from which a command's standard output is given room up to its
// limit at once: it is filled on the connection's thread, and each step of
// growth would hold the channel's bytes up while it moves or maps the block
// again. Only the pages written are ever touched.
constexpr size_t kLargeOutput = size_t{1} << 20;

// Appends what `limit` leaves room for; true when the limit is reached.
template <class Text>
bool append_capped(Text& to, std::span<const uint8_t> bytes, size_t limit) {
  if constexpr (std::is_same_v<Text, TextBlock>) {
    if (to.size() + bytes.size() > kLargeOutput) to.reserve(limit);
  }
  to.append(as_chars(bytes.first(std::min(bytes.size(), limit - to.size()))));
  return to.size() >= limit;
}

void keep_err(ExecRun& run, std::string_view text) {
  if (append_capped(run.err, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, run.read_limit)) {
    run.finish();
  }
}

// Standard error while the wrapper's report is awaited: held back until the
// report is in, which is cut out and read, or until there is too much of it
// to be anything but the command's own.
void take_report(ExecRun& run, std::span<const uint8_t> bytes) {
  run.preamble.append(as_chars(bytes));
  size_t at = run.preamble.find(kGroupReport);
  size_t end = at == std::string::npos ? at : run.preamble.find(kGroupReportEnd, at);
  if (end == std::string::npos) {
    if (run.preamble.size() <= kPreambleLimit) return;
    run.awaiting_report = false;
    keep_err(run, std::exchange(run.preamble, {}));
    return;
  }
  std::string_view digits = std::string_view(run.preamble).substr(at + kGroupReport.size(), end - at - kGroupReport.size());
  int64_t group = 0;
  auto [stop, fault] = std::from_chars(digits.data(), digits.data() + digits.size(), group);
  if (fault == std::errc() && stop == digits.data() + digits.size() && group > 1) run.group = group;
  run.awaiting_report = false;
  run.group_known.try_send(boost::system::error_code{});
  std::string rest = std::exchange(run.preamble, {});
  rest.erase(at, end + kGroupReportEnd.size() - at);
  keep_err(run, rest);
}

ChannelEvents events_of(const std::shared_ptr<ExecRun>& run) {
  ChannelEvents events;
  events.data = [run](std::span<const uint8_t> bytes, bool is_stderr) {
    if (run->finished) return;
    if (is_stderr) {
      if (run->awaiting_report) return take_report(*run, bytes);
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
  return events;
}

// Opens the channel, watches it and starts the command with its standard
// input at its end (after the command's text, for the wrapper): a command
// that reads it must not wait for input nobody can give. `started` hears
// the outcome. Owner thread; the rest of the connection goes on meanwhile.
void start(Connection& conn, const std::shared_ptr<ExecRun>& run, std::string command,
           std::function<void(Result<void>)> started) {
  auto text = std::make_shared<const std::string>(std::move(command));
  conn.open_channel(ssh_channel_open_session, [&conn, run, text, started](Result<ssh_channel> opened) {
    if (!opened) return started(Err{std::move(opened.error())});
    ssh_channel channel = *opened;
    run->channel = channel;
    // Watched before the request: output may come with its answer.
    conn.watch_channel(channel, events_of(run));
    const char* sent = run->wrapped ? kWrapper : text->c_str();
    Step exec{"the exec request", [text, sent](ssh_channel c) { return ssh_channel_request_exec(c, sent); }};
    conn.request(channel, {std::move(exec)}, [&conn, run, text, started](Result<void> requested) {
      if (!requested) {
        if (run->channel) conn.close_channel(std::exchange(run->channel, nullptr));
        return started(std::move(requested));
      }
      // A command that ended at once may have closed its channel with the
      // answer.
      if (run->channel) {
        if (run->wrapped) conn.write(run->channel, {reinterpret_cast<const uint8_t*>(text->data()), text->size()});
        conn.send_eof(run->channel);
      }
      started({});
    });
  });
}

// A command's run and whether `until` ended it.
struct Ran {
  std::shared_ptr<ExecRun> run;
  bool stopped = false;
};

asio::awaitable<void> sleep_for(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// What run_command is to do besides running the command.
struct RunOptions {
  size_t read_limit = 0;
  bool whole_chunks = false;
  bool report = false;
  bool wrapped = false;
};

// Runs the command and waits for its end or for `until`; the channel is
// closed either way. A command still running is hung up first and, when it
// ran wrapped, its whole process group ended.
asio::awaitable<Result<Ran, KorvaneError>> run_command(std::shared_ptr<Connection> conn, std::string command,
                                                      RunOptions options,
                                                      std::optional<asio::awaitable<void>> until) {
  using namespace asio::experimental::awaitable_operators;
  if (auto refused = command_refusal(command)) co_return Err{KorvaneError::ssh_connection(std::move(*refused))};
  ConnectionUse use(conn);  // a command being run leaves the connection shared
  auto exec = co_await asio::this_coro::executor;
  auto run = std::make_shared<ExecRun>(exec, options.read_limit, options.whole_chunks, options.report,
                                       options.wrapped);
  auto start_job = [conn, run, command = std::move(command)](ssh_session, std::function<void(Result<void>)> started) {
    start(*conn, run, command, std::move(started));
  };
  auto started = co_await conn->call_async<Result<void>>(std::move(start_job));
  if (!started) co_return Err{KorvaneError::ssh_connection("connection closed")};
  if (!started->ok()) co_return Err{KorvaneError::ssh_connection(std::move(started->error()))};

  bool stopped = false;
  if (until) {
    auto first = co_await (run->signal.async_receive(asio::use_awaitable) || std::move(*until));
    stopped = first.index() == 1;
  } else {
    co_await run->signal.async_receive(asio::use_awaitable);
  }
  // A command stopped at its very start may not have reported its group yet.
  if (stopped && run->wrapped) {
    co_await (run->group_known.async_receive(asio::use_awaitable) || sleep_for(kGroupReportWait));
  }

  auto close_job = [conn, run, stopped](ssh_session session) {
    run->finished = true;  // no more appends: `out` is read below
    // Standard error held back for a report that never came is the command's.
    if (run->awaiting_report) run->err = std::exchange(run->preamble, {});
    if (!session || !run->channel) return;
    // Closing the channel alone leaves a command without a terminal running
    // until it next writes; the hang-up ends it where the server takes
    // signals.
    if (stopped) ssh_channel_request_send_signal(run->channel, "HUP");
    conn->close_channel(std::exchange(run->channel, nullptr));
  };
  co_await conn->call(std::move(close_job));
  if (stopped && run->group) {
    // Its outcome tells nothing more: a connection gone has ended the
    // command's channel, and sshd hangs up no command it ran without a
    // terminal, so there is nothing else to try.
    (void)co_await run_command(conn, group_ender(*run->group), RunOptions{.read_limit = kCappedOutputLimit},
                               sleep_for(kGroupEnderLimit));
  }
  co_return Ran{run, stopped};
}

KorvaneError output_exceeded() {
  return KorvaneError::ssh_connection("Command output exceeded 32 MB and was cut off.");
}


}  // namespace

std::optional<std::string> command_refusal(std::string_view command) {
  size_t nul = command.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  return fmt::format("the command holds a NUL byte at byte {}, which a command cannot carry; nothing was run", nul);
}

asio::awaitable<Result<TextBlock, KorvaneError>> exec_output(std::shared_ptr<Connection> connection,
                                                             std::string command) {
  auto ran = co_await run_command(std::move(connection), std::move(command),
                                  RunOptions{.read_limit = kExecOutputLimit + 1}, std::nullopt);
  if (!ran.ok()) co_return Err{std::move(ran.error())};
  TextBlock& out = ran->run->out;
  if (out.size() > kExecOutputLimit) co_return Err{output_exceeded()};
  co_return std::move(out);
}

asio::awaitable<Result<ExecReport, KorvaneError>> exec_reporting(std::shared_ptr<Connection> connection,
                                                                  std::string command,
                                                                  std::function<asio::awaitable<void>()> until) {
  const RunOptions wrapped{.read_limit = kExecOutputLimit + 1, .report = true, .wrapped = true};
  auto ran = co_await run_command(connection, command, wrapped, until());
  // The wrapper never reported, so it never ran the command, and what ran
  // instead failed without a word on standard output: the server has no
  // POSIX shell for it (a Windows server, a restricted shell). The command
  // runs as it is, then, ended only as the server allows. A server's own
  // forced command that ran instead, and succeeded or printed, is not run
  // a second time.
  if (ran.ok() && !ran->stopped && !ran->run->group && ran->run->out.empty() && ran->run->exit_status != 0u) {
    RunOptions plain = wrapped;
    plain.wrapped = false;
    ran = co_await run_command(std::move(connection), std::move(command), plain, until());
  }
  if (!ran.ok()) co_return Err{std::move(ran.error())};
  ExecRun& run = *ran->run;
  if (run.out.size() > kExecOutputLimit || run.err.size() > kExecOutputLimit) co_return Err{output_exceeded()};
  co_return ExecReport{.out = utf8_lossy_owned(run.out.take_string()),
                       .err = utf8_lossy_owned(std::move(run.err)),
                       .exit_status = run.exit_status,
                       .exit_signal = run.exit_signal,
                       .stopped = ran->stopped};
}

asio::awaitable<Result<std::optional<std::string>, KorvaneError>> exec_capped(std::shared_ptr<Connection> connection,
                                                                              std::string command,
                                                                              std::chrono::nanoseconds timeout) {
  auto ran = co_await run_command(std::move(connection), std::move(command),
                                  RunOptions{.read_limit = kCappedOutputLimit, .whole_chunks = true},
                                  sleep_for(timeout));
  if (!ran.ok()) co_return Err{std::move(ran.error())};
  if (ran->stopped) co_return std::optional<std::string>{};
  co_return std::optional<std::string>{utf8_lossy_owned(ran->run->out.take_string())};
}

}  // namespace korvane::ssh
