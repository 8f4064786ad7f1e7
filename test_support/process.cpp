/*
 * Forks and execs a child with an exact argument vector and environment, sending its output and
 * error streams to files and its input to /dev/null, and tracks it by pid. wait polls waitpid
 * without blocking and caches the status in status_, so once the child is reaped, wait, running
 * and stop all return at once. stop sends SIGTERM, then SIGKILL after ten seconds. A moved-from
 * Process has pid -1, so its destructor stops nothing. wait_until and read_file are the shared
 * polling and file-reading helpers.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace korvane::test_support {

namespace {

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& argv, const Env& env,
                 const std::string& output_base, std::optional<int> inherit_fd)
    : output_base_(output_base) {
  // Everything the child needs is prepared before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<std::string> args = argv;
  std::vector<std::string> vars;
  for (const auto& [key, value] : env) vars.push_back(key + "=" + value);
  std::vector<char*> c_args = c_strings(args);
  std::vector<char*> c_vars = c_strings(vars);
  int out = ::open((output_base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open((output_base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || err < 0) throw std::runtime_error("cannot create output files at " + output_base);
  pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ == 0) {
    // Nothing started by a test outlives it, even when the test crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, the death signal would never come, so the child
    // exits with 127 instead of running on orphaned.
    if (::getppid() != parent) ::_exit(127);
    int null_in = ::open("/dev/null", O_RDONLY);
    ::dup2(null_in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Clearing FD_CLOEXEC keeps this one descriptor open across execve, while out and err, opened
    // with O_CLOEXEC, close there once duplicated onto 1 and 2.
    if (inherit_fd) ::fcntl(*inherit_fd, F_SETFD, 0);
    ::execve(program.c_str(), c_args.data(), c_vars.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  if (pid_ < 0) throw std::runtime_error("fork failed");
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_), output_base_(std::move(other.output_base_)) {}

Process::~Process() {
  if (pid_ > 0) stop();
}

bool Process::running() { return !wait(0ms).has_value(); }

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      // A process killed by SIGTERM (15) reports 143, as a shell would.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

void Process::stop() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (wait(10s)) return;
  ::kill(pid_, SIGKILL);
  wait(10s);
}

std::string Process::error_output() const { return read_file(output_base_ + ".err"); }

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // The condition is checked once more at the deadline, so a result that arrives during the last
    // sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace korvane::test_support
