#include "local/pty_process.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Debian 12's C library declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace korvane::local {

namespace {

SpawnError terminal_error(int error) { return {SpawnError::Stage::Terminal, files::error_text(error)}; }
SpawnError program_error(int error) { return {SpawnError::Stage::Program, files::error_text(error)}; }

// The child's standard streams are made with dup2 onto 0 to 2, which only
// works as intended for descriptors above them (a host program may have
// closed its own standard streams, so new descriptors can land there).
UniqueFd above_standard_streams(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  return moved ? std::move(moved) : std::move(fd);
}

bool is_directory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// PATH look-up as execvp does it, done before fork so that the child only
// has to call execve.
Result<std::string, int> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) return Err{ENOENT};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  int error = ENOENT;
  while (true) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (::access(candidate.c_str(), F_OK) == 0) error = EACCES;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Err{error};
}

std::string home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view pair(*entry);
    std::string_view name = pair.substr(0, pair.find('='));
    bool replaced = false;
    for (const auto& [key, value] : additions) replaced = replaced || key == name;
    if (!replaced) result.emplace_back(pair);
  }
  for (const auto& [key, value] : additions) result.push_back(key + "=" + value);
  return result;
}

void wait_for(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// In the forked child: only async-signal-safe calls, since the parent's
// other threads may have held any lock at the moment of the fork.
[[noreturn]] void become_program(int terminal, int error_pipe, const char* directory, const char* path,
                                 char* const* argv, char* const* envp) {
  // Threads of the host program (Asio's among them) run with signals blocked
  // or ignored; a shell must start with the defaults.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    ::sigaction(signal_number, &default_action, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::setsid();
  ::ioctl(terminal, TIOCSCTTY, 0);
  ::dup2(terminal, STDIN_FILENO);
  ::dup2(terminal, STDOUT_FILENO);
  ::dup2(terminal, STDERR_FILENO);
  // Whatever else is open (descriptors of the host program that lack the
  // flag too) goes at exec; the error pipe stays open until then.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (::chdir(directory) != 0 && ::chdir("/") != 0) {
    // Stays in the host program's directory.
  }

  ::execve(path, argv, envp);
  int error = errno;
  [[maybe_unused]] auto n = ::write(error_pipe, &error, sizeof error);
  ::_exit(127);
}

Result<std::pair<UniqueFd, UniqueFd>, SpawnError> open_terminal(uint16_t cols, uint16_t rows) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return Err{terminal_error(errno)};
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return Err{terminal_error(errno)};
  winsize size{rows, cols, 0, 0};
  if (::ioctl(master.get(), TIOCSWINSZ, &size) < 0) return Err{terminal_error(errno)};
  UniqueFd terminal(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal) return Err{terminal_error(errno)};
  if (::fcntl(master.get(), F_SETFL, O_NONBLOCK) < 0) return Err{terminal_error(errno)};
  return std::pair{std::move(master), above_standard_streams(std::move(terminal))};
}

}  // namespace

Result<void> PtyMaster::write_all(std::span<const uint8_t> data, const StopSignal& stop) {
  std::lock_guard lock(writing_);
  return korvane::write_all(fd_.get(), data, std::chrono::milliseconds(-1), &stop);
}

Result<void> PtyMaster::resize(uint16_t cols, uint16_t rows) {
  winsize size{rows, cols, 0, 0};
  if (::ioctl(fd_.get(), TIOCSWINSZ, &size) < 0) return Err{files::error_text(errno)};
  return {};
}

void ChildProcess::kill() const { ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0); }

void ChildProcess::reap() const { wait_for(pid_); }

Result<Spawned, SpawnError> spawn_on_pty(const SpawnRequest& request) {
  auto terminal = open_terminal(request.cols, request.rows);
  if (!terminal) return Err{std::move(terminal).error()};
  auto& [master, slave] = *terminal;

  auto path = find_program(request.program);
  if (!path) return Err{program_error(path.error())};

  // Everything the child needs is built before fork.
  std::vector<std::string> argv_texts{request.program};
  argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_texts = child_environment(request.environment);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);
  const std::string directory = request.working_directory && is_directory(*request.working_directory)
                                    ? *request.working_directory
                                    : home_directory();

  // The child reports a failed exec through this pipe; a successful exec
  // closes it empty.
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return Err{program_error(errno)};
  UniqueFd report_read(pipe_ends[0]);
  UniqueFd report_write = above_standard_streams(UniqueFd(pipe_ends[1]));

  const pid_t pid = ::fork();
  if (pid < 0) return Err{program_error(errno)};
  if (pid == 0) {
    become_program(slave.get(), report_write.get(), directory.c_str(), path->c_str(), argv.data(), envp.data());
  }
  slave.reset();
  report_write.reset();

  int exec_error = 0;
  ssize_t got;
  while ((got = ::read(report_read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (got == sizeof exec_error) {
    wait_for(pid);
    return Err{program_error(exec_error)};
  }

  UniqueFd pidfd(::pidfd_open(pid, 0));
  if (!pidfd) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    wait_for(pid);
    return Err{program_error(error)};
  }
  return Spawned{std::make_shared<PtyMaster>(std::move(master)),
                 std::make_shared<ChildProcess>(pid, std::move(pidfd))};
}

}  // namespace korvane::local
