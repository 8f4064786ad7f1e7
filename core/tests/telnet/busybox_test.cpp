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

// Keystrokes typed faster than their replies come back reach the shell in
// the order of the calls. Only the command's own output holds MARKER42 (the
// echo of the line shows "$((6 * 7))").
TEST(BusyboxTelnetd, BurstOfOneByteWritesReachesTheShellInOrder) {
  TelnetClient client("burst");
  ASSERT_EQ(client.connect("127.0.0.1", test::BusyboxTelnetd::port).kind, 0);
  client.read_until_contains("# ");
  for (int round = 0; round < 3; ++round) {
    const std::string marker = "K" + std::to_string(round) + "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
    const std::string line = "echo " + marker + "$((6 * 7))\n";
    auto replies = test::burst(line.size(), [&](DartPort p, size_t k) {
      wire_korvane_api_telnet_write(p, test::wire_text(client.id()), test::wire_bytes({static_cast<uint8_t>(line[k])}));
    });
    for (const test::Reply& r : replies) EXPECT_EQ(r.kind, 0) << r.payload.s;
    EXPECT_NE(client.read_until_contains(marker + "42").find(marker + "42"), std::string::npos);
  }
  EXPECT_EQ(client.disconnect().kind, 0);
}

}  // namespace
}  // namespace korvane
