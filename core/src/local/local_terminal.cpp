#include "local/local_terminal.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "local/command_line.h"
#include "local/pty_process.h"
#include "util/handed_output.h"
#include "util/heap.h"
#include "util/session_table.h"
#include "util/process_wide.h"

namespace korvane::local {

namespace {

uint16_t terminal_size(int32_t value) {
  const auto low = static_cast<uint16_t>(value);
  return low < 1 ? 1 : low;
}

// Where a terminal's output goes: the attached stream, else the held-back
// buffer. One lock covers both, so attaching can neither reorder output nor
// strand a chunk in the buffer.
class TerminalOutput {
 public:
  void deliver(const uint8_t* data, size_t size) {
    std::lock_guard lock(mutex_);
    if (sink_ && sink_->add_output(Bytes(data, size))) return;
    if (held_.size() + size > kHeldOutputLimit) held_.consume(held_.size() + size - kHeldOutputLimit);
    held_.append(data, size);
  }

  void attach(bridge::StreamSink<Bytes> sink) {
    std::unique_lock lock(mutex_);
    if (!held_.empty()) sink.add(std::exchange(held_, Bytes()));
    // The stream attached before ends once its sink is released, outside the lock.
    auto previous = std::exchange(sink_, std::move(sink));
    lock.unlock();
  }

 private:
  std::mutex mutex_;
  Bytes held_;
  std::optional<bridge::StreamSink<Bytes>> sink_;
};

// The reader thread: passes the terminal's output on until the terminal
// reports end of file, and reaps the program when it ends, whether it exited
// by itself or was killed. After a stop it only waits for the program.
void pump(std::shared_ptr<PtyMaster> master, std::shared_ptr<ChildProcess> child,
          std::shared_ptr<TerminalOutput> output, std::shared_ptr<StopSignal> stop) {
  std::vector<uint8_t> buffer(HandedOutput::kLargestPiece);
  HandedOutput& handed = HandedOutput::of_this_thread();
  bool reading = true;
  bool running = true;
  while (running || (reading && !stop->requested())) {
    pollfd waits[3];
    nfds_t count = 0;
    const bool read_now = reading && !stop->requested();
    int master_at = -1, child_at = -1;
    if (read_now) {
      master_at = static_cast<int>(count);
      waits[count++] = {master->fd(), POLLIN, 0};
      waits[count++] = {stop->fd(), POLLIN, 0};
    }
    if (running) {
      child_at = static_cast<int>(count);
      waits[count++] = {child->pidfd(), POLLIN, 0};
    }
    if (::poll(waits, count, handed.wait_ms(-1, HandedOutput::Clock::now())) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    handed.settle(HandedOutput::Clock::now());
    if (child_at >= 0 && waits[child_at].revents != 0) {
      child->reap();
      running = false;
    }
    if (master_at >= 0 && waits[master_at].revents != 0) {
      // Reads on while the terminal has more, right away: nothing waits for
      // the rest of the buffer to fill.
      size_t filled = 0;
      while (filled < buffer.size()) {
        ssize_t n = ::read(master->fd(), buffer.data() + filled, buffer.size() - filled);
        if (n > 0) {
          filled += static_cast<size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // End of file, or EIO once no process has the terminal open.
        if (n == 0 || errno != EAGAIN) reading = false;
        break;
      }
      if (filled > 0) output->deliver(buffer.data(), filled);
    }
  }
  if (running) child->reap();
}

// One table entry. Dropping it kills the program and stops the reader, which
// then reaps the program and releases the terminal.
class LocalSession {
 public:
  LocalSession(Spawned spawned, std::shared_ptr<StopSignal> stop)
      : master_(std::move(spawned.master)),
        child_(std::move(spawned.child)),
        output_(std::make_shared<TerminalOutput>()),
        stop_(std::move(stop)) {
    try {
      std::thread([master = master_, child = child_, output = output_, stop = stop_]() mutable {
        pump(std::move(master), std::move(child), std::move(output), std::move(stop));
        heap::give_back_thread_top();
      }).detach();
    } catch (...) {
      // Without its reader nobody would ever reap the program.
      child_->kill();
      child_->reap();
      throw;
    }
  }
  LocalSession(const LocalSession&) = delete;
  LocalSession& operator=(const LocalSession&) = delete;
  ~LocalSession() {
    stop_->request();
    child_->kill();
  }

  const std::shared_ptr<PtyMaster>& master() const { return master_; }
  const std::shared_ptr<StopSignal>& stop() const { return stop_; }
  TerminalOutput& output() { return *output_; }

 private:
  std::shared_ptr<PtyMaster> master_;
  std::shared_ptr<ChildProcess> child_;
  std::shared_ptr<TerminalOutput> output_;
  std::shared_ptr<StopSignal> stop_;
};

SessionTable<LocalSession>& table() { return process_wide<SessionTable<LocalSession>>(); }

constexpr const char* kNotFound = "Local session not found";

std::string start_failure(const std::string& program, const std::string& reason) {
  return "Couldn't start '" + program + "': " + reason +
         ". If it's a CLI rather than a shell, launch it inside one \u2014 e.g. 'cmd /k " + program +
         "' or 'powershell -NoExit -Command " + program + "'.";
}

}  // namespace

Result<void> open(const std::string& session_id, const std::optional<std::string>& command,
                  const std::optional<std::string>& working_directory, int32_t cols, int32_t rows) {
  ShellCommand shell = shell_command(command);
  auto stop = StopSignal::open();
  if (!stop) return Err{stop.error()};

  SpawnRequest request{.program = shell.program,
                       .args = std::move(shell.args),
                       .working_directory = working_directory,
                       .environment = std::move(shell.environment),
                       .cols = terminal_size(cols),
                       .rows = terminal_size(rows)};
  if (request.working_directory && request.working_directory->empty()) request.working_directory.reset();
  auto spawned = spawn_on_pty(request);
  if (!spawned) {
    const SpawnError& error = spawned.error();
    if (error.stage == SpawnError::Stage::Program) return Err{start_failure(shell.program, error.text)};
    return Err{error.text};
  }

  auto session = std::make_shared<LocalSession>(std::move(*spawned), std::move(*stop));
  // The replaced session's program is killed as its entry goes.
  table().put(session_id, std::move(session));
  return {};
}

Result<void> attach_output(const std::string& session_id, bridge::StreamSink<Bytes> sink) {
  auto session = table().find(session_id);
  if (!session) return Err{kNotFound};
  session->output().attach(std::move(sink));
  return {};
}

Result<void> write(const std::string& session_id, const Bytes& data) {
  std::shared_ptr<PtyMaster> master;
  std::shared_ptr<StopSignal> stop;
  if (auto session = table().find(session_id)) {
    master = session->master();
    stop = session->stop();
  } else {
    return Err{kNotFound};
  }
  // Holding only these lets a close meanwhile drop the session, whose stop
  // then ends a write that waits for a terminal nobody reads.
  return master->write_all(data.span(), *stop);
}

Result<void> resize(const std::string& session_id, int32_t cols, int32_t rows) {
  auto session = table().find(session_id);
  if (!session) return Err{kNotFound};
  return session->master()->resize(terminal_size(cols), terminal_size(rows));
}

void close(const std::string& session_id) { table().remove(session_id); }

}  // namespace korvane::local
