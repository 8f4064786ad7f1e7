#include "support/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "run_dir.h"

namespace korvane::test {

namespace {

// How long a server may take to shut down after SIGTERM (a database
// flushing its files on a loaded machine) before it is killed.
constexpr auto kShutdownGrace = std::chrono::seconds(30);

// The kernel forgets the parent-death signal when it starts a set-user-ID
// or set-group-ID program, which would then outlive a program that crashes.
void refuse_set_id(const std::string& program) {
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    const char* search = std::getenv("PATH");
    std::istringstream dirs(search ? search : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (access((dir + "/" + program).c_str(), X_OK) == 0) {
        path = dir + "/" + program;
        break;
      }
    }
  }
  struct stat file {};
  if (::stat(path.c_str(), &file) == 0 && (file.st_mode & (S_ISUID | S_ISGID)) != 0) {
    throw std::logic_error(path + " is set-user-ID or set-group-ID: the kernel would not end it with the test "
                           "program; run a plain copy of it");
  }
}

}  // namespace

ServerProcess::ServerProcess(std::vector<std::string> argv, const std::filesystem::path& log, bool as_nobody) {
  refuse_set_id(argv.at(0));
  if (gettid() != getpid()) {
    throw std::logic_error("the server " + argv.at(0) +
                           " is started from a thread other than the program's main thread; the kernel would end "
                           "it with that thread: start it from the test itself");
  }
  if (as_nobody) {
    test_support::let_other_accounts_pass();  // to its files, handed to nobody
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                               "--pdeathsig", "TERM", "--"});
  }
  // Everything the child needs is made before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<char*> args;
  for (auto& word : argv) args.push_back(word.data());
  args.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot open " + log.string() + ": " + std::strerror(errno));
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = getpid();

  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);  // the program ended before the signal was asked for
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    // None of the program's descriptors: a pipe someone waits on to close
    // (ctest's on the program's output, a death test's) would stay open for
    // as long as the server runs.
    close_range(3, ~0U, 0);
    execvp(args[0], args.data());
    _exit(127);
  }
  const int fork_error = errno;
  ::close(out);
  ::close(in);
  if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(fork_error));
  // Also here, so that the group exists before the destructor may signal it.
  setpgid(pid_, pid_);
}

bool ServerProcess::exited() const {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

ServerProcess::~ServerProcess() {
  if (!exited()) {
    kill(pid_, SIGTERM);
    const auto give_up = std::chrono::steady_clock::now() + kShutdownGrace;
    while (!exited() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // What the server started and left behind in its group goes with it; the
  // server itself too, when it did not end in time. Until it is reaped its
  // number cannot name another process's group.
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

std::vector<pid_t> processes_below(pid_t root) {
  struct Process {
    pid_t pid, ppid;
  };
  std::vector<Process> processes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...", where comm may hold blanks and brackets.
    std::string stat;
    std::getline(std::ifstream(entry.path() / "stat"), stat);
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid;
    if (rest >> state >> ppid && state != 'Z') processes.push_back({std::stoi(name), ppid});
  }
  std::vector<pid_t> found{root};
  for (size_t i = 0; i < found.size(); ++i) {
    for (const Process& p : processes) {
      if (p.ppid == found[i]) found.push_back(p.pid);
    }
  }
  found.erase(found.begin());
  return found;
}

}  // namespace korvane::test
