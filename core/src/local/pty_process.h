// A program started on a fresh pseudo-terminal: the master side the library
// reads, writes and resizes, and the child process behind it. The child gets
// the terminal as its controlling terminal and standard streams, and none of
// the library's (or its host program's) other descriptors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"
#include "util/fd.h"

namespace korvane::local {

// The master side, non-blocking.
class PtyMaster {
 public:
  explicit PtyMaster(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

  // Writes every byte, waiting while the terminal's input queue is full;
  // gives up when `stop` is raised (the session was closed meanwhile).
  Result<void> write_all(std::span<const uint8_t> data, const StopSignal& stop);
  Result<void> resize(uint16_t cols, uint16_t rows);

 private:
  UniqueFd fd_;
  std::mutex writing_;  // keeps the bytes of one write together
};

// The spawned process, signalled and waited for through a pidfd, which can
// never reach another process that later gets the same pid.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  pid_t pid() const { return pid_; }
  // Readable once the process has ended.
  int pidfd() const { return pidfd_.get(); }
  void kill() const;
  // Collects the exit status, so that no zombie is left; waits if needed.
  void reap() const;

 private:
  pid_t pid_;
  UniqueFd pidfd_;
};

struct SpawnRequest {
  std::string program;  // looked up on PATH when it has no slash
  std::vector<std::string> args;
  std::optional<std::string> working_directory;  // home when absent or not a directory
  std::vector<std::pair<std::string, std::string>> environment;  // set over the library's own
  uint16_t cols = 80;
  uint16_t rows = 24;
};

struct SpawnError {
  enum class Stage { Terminal, Program };
  Stage stage;       // the terminal could not be made, or the program not started
  std::string text;  // the operating system's text
};

struct Spawned {
  std::shared_ptr<PtyMaster> master;
  std::shared_ptr<ChildProcess> child;
};

Result<Spawned, SpawnError> spawn_on_pty(const SpawnRequest& request);

}  // namespace korvane::local
