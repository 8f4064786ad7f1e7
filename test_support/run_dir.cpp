#include "run_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace korvane::test_support {

namespace {

// Waits until the process $2 has ended (tail polls it ten times a second)
// and removes the folder $1. A program's end runs no code of its own when it
// crashes or is killed, so the watch is another process. It holds no
// descriptor of the program's: a parent that reads the program's output to
// its end before reaping it (ctest, a death test) must not wait for the
// watch, which waits for the reaping.
constexpr const char* kRemoveAfterEnd = "tail --pid=\"$2\" -s 0.1 -f /dev/null; exec rm -rf -- \"$1\"";

void remove_when_program_ends(const std::string& dir) {
  std::vector<std::string> words = {"/bin/sh", "-c", kRemoveAfterEnd, "sh", dir, std::to_string(::getpid())};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // Made before the fork: the program may run threads, so the child makes
  // only async-signal-safe calls.
  const pid_t middle = ::fork();
  if (middle < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (middle == 0) {
    // The watch leaves the program's session and process tree (its parent
    // ends at once), so a signal to the program's group, a look at the
    // program's children or a wait for any child never meets it.
    ::setsid();
    const pid_t watch = ::fork();
    if (watch != 0) ::_exit(watch < 0 ? 1 : 0);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(126);
    ::close_range(3, ~0U, 0);
    ::chdir("/");
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the watch that removes " + dir + " did not start");
}

std::filesystem::path make_run_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/korvane-run-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make the test program's folder " + pattern + ": " + std::strerror(errno));
  try {
    remove_when_program_ends(pattern);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    throw;
  }
  return pattern;
}

}  // namespace

const std::filesystem::path& run_dir() {
  static const std::filesystem::path dir = make_run_dir();
  return dir;
}

std::string make_temp_dir(const std::string& tag) {
  std::string pattern = (run_dir() / (tag + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot make the folder " + pattern + ": " + std::strerror(errno));
  return pattern;
}

void let_other_accounts_pass() {
  if (::geteuid() != 0) return;
  if (::chmod(run_dir().c_str(), 0711) != 0)
    throw std::runtime_error("cannot open " + run_dir().string() + " to other accounts: " + std::strerror(errno));
}

}  // namespace korvane::test_support
