// The korvane program on GTK's broadway backend: a display that is not X11.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "runner_instance.h"
#include "run_dir.h"

namespace runner_test {
namespace {

// Binding with the port left at zero makes the kernel pick a free loopback port; the socket is
// closed before broadwayd binds, so that port is only likely to still be free.
int free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// broadwayd serves display :N through a socket in the runtime directory and
// its web view on a loopback port.
struct Broadway {
  // Members initialize in declaration order, so the runtime directory and display exist before the
  // server starts.
  std::string runtime = make_temp_dir("broadway");
  std::string display = ":1";
  Process server{"/usr/bin/broadwayd",
                 {"broadwayd", "--address", "127.0.0.1", "--port", std::to_string(free_tcp_port()), display},
                 Env{{"PATH", "/usr/bin:/bin"}, {"XDG_RUNTIME_DIR", runtime}, {"HOME", runtime}},
                 runtime + "/broadwayd"};
  Broadway() {
    // Waits up to 30 seconds for "Listening" in broadwayd's output file, and throws with its error
    // output otherwise.
    if (!wait_until([&] { return read_file(runtime + "/broadwayd.out").find("Listening") != std::string::npos; }, 30s))
      throw std::runtime_error("broadwayd did not start: " + server.error_output());
  }
};

TEST(RunnerOnBroadway, WindowHasHeaderBarTitledKorvaneWithCloseButton) {
  Broadway broadway;
  Env env = base_env(broadway.runtime);
  env["GDK_BACKEND"] = "broadway";
  env["BROADWAY_DISPLAY"] = broadway.display;
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + broadway.runtime + "/no-bus";

  // "é" checks that non-ASCII arguments reach the entry point byte for byte, after the journal's
  // hex is decoded.
  RunnerInstance runner(with_program_name({"--foo", "é"}), env);
  auto state = runner.wait_for("window");
  ASSERT_TRUE(state) << runner.process().error_output();
  // A broadway display is not X11, so wants_header_bar returns TRUE and the window gets a header
  // bar titled Korvane with a close button.
  EXPECT_EQ((*state)["display"], "GdkBroadwayDisplay");
  nlohmann::json expected = {{"kind", "header-bar"}, {"title", "Korvane"}, {"close_button", true}, {"visible", true}};
  EXPECT_EQ((*state)["titlebar"], expected);
  EXPECT_EQ((*state)["default_size"], nlohmann::json::array({1280, 720}));
  EXPECT_EQ((*state)["view_is_focus"], true);
  EXPECT_EQ(entrypoint_arguments(*runner.wait_for("entrypoint")), (std::vector<std::string>{"--foo", "é"}));
  // The runner must still be running after its window has been drawn.
  EXPECT_TRUE(runner.process().running());
}

}  // namespace
}  // namespace runner_test
