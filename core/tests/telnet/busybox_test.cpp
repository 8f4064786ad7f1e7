// Telnet sessions against a real telnet server, busybox telnetd.
#include <string>

#include "telnet/telnet_calls.h"
#include "telnet/telnetd.h"

namespace korvane {
namespace {

using test::TelnetClient;

const auto* const telnetd = ::testing::AddGlobalTestEnvironment(new test::BusyboxTelnetd);

TEST(BusyboxTelnetd, WindowSizeFollowsResize) {
  TelnetClient client("busybox");
  ASSERT_EQ(client.connect("127.0.0.1", test::BusyboxTelnetd::port, "xterm-256color", 80, 24).kind, 0);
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
