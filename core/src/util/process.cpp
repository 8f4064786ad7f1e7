/*
 * Spawns a program with its standard output on a pipe, reads that pipe until end-of-file or a
 * deadline, then waits for the exit within the same deadline. A timeout, spawn failure, read error
 * or unsuccessful exit yields nullopt. A child still running at either timeout is killed and
 * reaped.
 */
#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "util/fd.h"

extern char** environ;

namespace korvane {

std::optional<std::string> run_for_output(const char* program, std::vector<std::string> args,
                                          std::chrono::milliseconds limit) {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(out_pipe[0]);
  UniqueFd write_end(out_pipe[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe's own ends are O_CLOEXEC and close in the child, so only the dup2'd descriptor 1
  // stays open for it to write to.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  // Standard error is not used; a full pipe must not stall the child.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end lets read return 0 once the child closes its output; left open,
  // end-of-file would never come.
  write_end.reset();
  if (rc != 0) return std::nullopt;

  std::string output;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool finished = false;
  while (!finished) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd wait{read_end.get(), POLLIN, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero marks the end of output. A read error leaves finished false, so the child is killed.
    if (n <= 0) {
      finished = n == 0;
      break;
    }
    output.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  if (!finished) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  // The output has ended; the exit follows within the same limit.
  pid_t done = 0;
  // Polls every 5 ms instead of blocking, so what is left of the limit still holds.
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  // A signal death or a nonzero exit code discards the collected output.
  if (done < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

}  // namespace korvane
