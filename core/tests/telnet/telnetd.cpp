#include "telnet/telnetd.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "run_dir.h"
#include "support/loopback.h"

namespace korvane::test {

uint16_t BusyboxTelnetd::port = 0;

void BusyboxTelnetd::SetUp() {
  const std::filesystem::path home = test_support::run_dir() / "telnetd-home";
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  port = free_loopback_port(address_);
  // The tests type once the prompt is there. The shell's own prompt is
  // "# " for root and "$ " for anyone else, so the prompt is set, the same
  // for every account; the shell takes it from its environment.
  server_.emplace(std::vector<std::string>{"env", "PS1=# ", "busybox", "telnetd", "-F", "-p", std::to_string(port),
                                           "-b", address_, "-l", "/bin/sh"},
                  "/dev/null");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!loopback_accepts(port, address_)) {
    ASSERT_FALSE(server_->exited()) << "busybox telnetd (package busybox-static) did not start";
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "telnetd did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void BusyboxTelnetd::TearDown() { server_.reset(); }

}  // namespace korvane::test
