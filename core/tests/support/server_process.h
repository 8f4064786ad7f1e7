// The process of a server a test starts (sshd, a database, a web server,
// an agent), which ends with the test program however the program ends.
//
// The server leads a process group of its own, which its end takes with it,
// so that what it started itself goes too. Should the program end without
// ending it (a crash, an exit() that skips the object's destructor, a kill
// by ctest's time limit), the kernel sends it SIGTERM: the parent-death
// signal, which follows the thread that forked, so servers are started from
// the program's main thread (where GoogleTest runs every case) and a start
// from any other thread is refused.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace korvane::test {

class ServerProcess {
 public:
  // Starts `argv` (its first word a path, or a program found on PATH) with
  // standard input from /dev/null and standard output and error appended to
  // `log`. `as_nobody`: as the account nobody, for a server that refuses to
  // run as root (the parent-death signal is set again after the change of
  // account, which clears it).
  ServerProcess(std::vector<std::string> argv, const std::filesystem::path& log, bool as_nobody = false);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Whether the server has ended of its own accord (it is reaped only by
  // the destructor, so that its process group keeps its number until then).
  bool exited() const;

 private:
  pid_t pid_ = -1;
};

// The live processes below `root`, children first (zombies left out).
std::vector<pid_t> processes_below(pid_t root);

}  // namespace korvane::test
