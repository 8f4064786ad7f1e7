// A real telnet server: busybox telnetd on 127.0.0.1 running /bin/sh, started
// once for this program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/loopback.h"
#include "telnet/telnet_calls.h"

namespace korvane {
namespace {

using test::TelnetClient;


class Telnetd : public ::testing::Environment {
 public:
  static uint16_t port;

  void SetUp() override {
    std::string home = ::testing::TempDir() + "telnetd-home";
    std::filesystem::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    port = test::free_loopback_port();
    std::string port_text = std::to_string(port);
    const char* argv[] = {"busybox", "telnetd", "-F", "-p", port_text.c_str(), "-b", "127.0.0.1",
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
    while (!test::loopback_accepts(port)) {
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
        pid_ = -1;
        FAIL() << "busybox telnetd (package busybox-static) did not start";
      }
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "telnetd did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void TearDown() override {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

uint16_t Telnetd::port = 0;
const auto* const telnetd = ::testing::AddGlobalTestEnvironment(new Telnetd);

TEST(BusyboxTelnetd, WindowSizeFollowsResize) {
  TelnetClient client("busybox");
  ASSERT_EQ(client.connect("127.0.0.1", Telnetd::port, "xterm-256color", 80, 24).kind, 0);
  // Each command is typed only once the shell's prompt is there: typed
  // earlier, the terminal echoes it before the prompt, and the prompt then
  // stands between the echo and the command's output.
  client.read_until_contains("# ");
  ASSERT_EQ(client.write("stty size\n").kind, 0);
  EXPECT_NE(client.read_until_contains("\n24 80\r\n# ").find("\n24 80\r\n# "), std::string::npos);

  client.forget_received();
  ASSERT_EQ(client.resize(132, 50).kind, 0);
  ASSERT_EQ(client.write("stty size\n").kind, 0);
  EXPECT_NE(client.read_until_contains("\n50 132\r\n# ").find("\n50 132\r\n# "), std::string::npos);

  // The shell's own exit ends the session; its last output stays readable.
  client.forget_received();
  ASSERT_EQ(client.write("echo last-words; exit\n").kind, 0);
  ASSERT_TRUE(client.wait_disconnected());
  EXPECT_NE(client.read_until_contains("\nlast-words\r\n").find("\nlast-words\r\n"), std::string::npos);
  EXPECT_EQ(client.read_output().payload.s, "Telnet session not found: busybox");
}

}  // namespace
}  // namespace korvane
