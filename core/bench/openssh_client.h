// OpenSSH's `ssh` as the benchmarks race it: signing in with one key and no
// configuration of the user's, trusting any host key (a delaying proxy puts
// the same server behind a new port each run), run to its end or kept in
// the background (forwards, a master connection) for as long as a bench
// needs it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace korvane::bench {

struct SshTarget {
  std::string user;
  uint16_t port = 0;  // on 127.0.0.1
  std::filesystem::path key;
};

// ssh's argv: the options, `args`, the destination, then `after` (a command).
inline std::vector<std::string> ssh_argv(const SshTarget& target, std::vector<std::string> args,
                                         std::vector<std::string> after = {}) {
  std::vector<std::string> argv = {"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o",
                                   "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                   "LogLevel=ERROR", "-o", "IdentitiesOnly=yes", "-o", "ExitOnForwardFailure=yes",
                                   "-i", target.key.string(), "-p", std::to_string(target.port)};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(target.user + "@127.0.0.1");
  argv.insert(argv.end(), after.begin(), after.end());
  return argv;
}

// Starts `argv` (found on PATH) with its standard input and output on
// /dev/null (dup2, not freopen, which would write out this process's
// buffered output a second time). The argv is made before the fork: in a
// process with threads, the child must not allocate before exec.
inline pid_t spawn_quietly(std::vector<std::string> argv) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0 || dup2(null, STDOUT_FILENO) < 0) _exit(126);
    execvp(raw[0], raw.data());
    _exit(127);
  }
  return pid;
}

// Whether the child `pid` exited 0.
inline bool succeeded(pid_t pid) {
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `argv` to its end; false when it failed.
inline bool run_quietly(std::vector<std::string> argv) { return succeeded(spawn_quietly(std::move(argv))); }

// A client kept running until destruction: forwards, a master connection.
class BackgroundSsh {
 public:
  explicit BackgroundSsh(std::vector<std::string> argv) : pid_(spawn_quietly(std::move(argv))) {}
  ~BackgroundSsh() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  BackgroundSsh(const BackgroundSsh&) = delete;
  BackgroundSsh& operator=(const BackgroundSsh&) = delete;

 private:
  pid_t pid_;
};

// A master connection (ControlMaster) at `control`, with further `args`
// (forwards), ready once its control socket exists.
class SshMaster {
 public:
  SshMaster(const SshTarget& target, std::filesystem::path control, std::vector<std::string> args = {})
      : control_(std::move(control)), process_([&] {
          args.insert(args.begin(), {"-N", "-o", "ControlMaster=yes", "-o", "ControlPath=" + control_.string()});
          return ssh_argv(target, args);
        }()) {
    for (int i = 0; i < 3000 && !std::filesystem::exists(control_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // ssh's options that use this master.
  std::vector<std::string> through() const { return {"-o", "ControlPath=" + control_.string()}; }

 private:
  std::filesystem::path control_;
  BackgroundSsh process_;
};

}  // namespace korvane::bench
