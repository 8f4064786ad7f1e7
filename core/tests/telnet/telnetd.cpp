#include "telnet/telnetd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/loopback.h"

namespace korvane::test {

uint16_t BusyboxTelnetd::port = 0;

void BusyboxTelnetd::SetUp() {
  std::string home = ::testing::TempDir() + "telnetd-home";
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  port = free_loopback_port(address_);
  std::string port_text = std::to_string(port);
  const char* argv[] = {"busybox", "telnetd", "-F", "-p", port_text.c_str(), "-b", address_.c_str(),
                        "-l",      "/bin/sh", nullptr};
  pid_ = ::fork();
  ASSERT_GE(pid_, 0);
  if (pid_ == 0) {
    // Dies with this program even when it crashes, and holds none of the
    // pipes the test runner waits on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp("busybox", const_cast<char**>(argv));
    ::_exit(127);
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!loopback_accepts(port, address_)) {
    if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
      pid_ = -1;
      FAIL() << "busybox telnetd (package busybox-static) did not start";
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "telnetd did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void BusyboxTelnetd::TearDown() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

}  // namespace korvane::test
