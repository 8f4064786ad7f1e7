// The RDP client against real servers on 127.0.0.1: FreeRDP's shadow server
// with Network Level Authentication, and xrdp (TLS security layer) in front
// of a VNC desktop, both serving Xvfb displays. Pictures are compared with
// the served display; input is watched on it.
#include <gtest/gtest.h>
#include <korvane_core.h>

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "process.h"
#include "remote_desktop/desktop_client.h"
#include "remote_desktop/rdp_servers.h"
#include "support/loopback.h"
#include "support/own_process.h"

// Last: Xlib's macros (None, Bool, ...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace korvane::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "S3cret!pw";

// A fingerprint as people copy it: upper case, ":" between the bytes.
std::string with_colons(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!out.empty()) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
  }
  return out;
}

// The signal handlers installed in the process, by signal.
std::vector<void*> signal_handlers() {
  std::vector<void*> out;
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGSEGV, SIGBUS, SIGABRT, SIGCHLD, SIGUSR1}) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    out.push_back(reinterpret_cast<void*>(action.sa_sigaction));
  }
  return out;
}

// An RDP session's threads: the stack's and the relay's.
size_t session_threads() { return threads_named("rdp-session") + threads_named("rdp-relay"); }

class ShadowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A proxy in the environment is not the session's business: the stack
    // must not read it (the connections below would fail through it).
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    server_ = new ShadowServer(800, 600, kUser, kPassword);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static DesktopConfig config() {
    return {.protocol = "RDP", .port = server_->port(), .username = kUser, .password = kPassword,
            .width = 800, .height = 600, .trusted_fingerprint = server_->fingerprint()};
  }
  static ShadowServer* server_;
};
ShadowServer* ShadowTest::server_ = nullptr;

TEST_F(ShadowTest, TheCertificateIsShownBeforeAnySignIn) {
  // No fingerprint trusted yet: no sign-in, the server's fingerprint instead.
  DesktopConfig first = config();
  first.trusted_fingerprint.reset();
  Reply reply = connect_desktop(first);
  ASSERT_EQ(reply.kind, 1);
  EXPECT_EQ(reply.payload.s, "[cert-changed] " + server_->fingerprint());

  // Another fingerprint than the server's.
  DesktopConfig other = config();
  other.trusted_fingerprint = std::string(64, 'a');
  reply = connect_desktop(other);
  ASSERT_EQ(reply.kind, 1);
  EXPECT_EQ(reply.payload.s, "[cert-changed] " + server_->fingerprint());
}

TEST_F(ShadowTest, SignInPictureAndStatus) {
  const auto handlers = signal_handlers();
  draw_test_picture(server_->display(), 3);
  DesktopConfig c = config();
  c.trusted_fingerprint = " " + with_colons(server_->fingerprint()) + " ";
  std::string id = connected_id(c);
  ASSERT_FALSE(id.empty());

  Reply s = desktop_status(id);
  ASSERT_EQ(s.kind, 0);
  EXPECT_EQ(s.payload[0].s, "rdp");
  EXPECT_EQ(s.payload[1].s, "connected");
  EXPECT_EQ(s.payload[3].i, 800);
  EXPECT_EQ(s.payload[4].i, 600);
  EXPECT_EQ(s.payload[5].s, server_->fingerprint());
  EXPECT_FALSE(s.payload[6].b);

  DesktopView view(id);
  ASSERT_EQ(view.reply().kind, 0);
  EXPECT_TRUE(view.until([&](const DesktopView& v) { return matches_screen(v, server_->display()); }, 60s));
  draw_test_picture(server_->display(), 4);
  EXPECT_TRUE(view.until([&](const DesktopView& v) { return matches_screen(v, server_->display()); }, 60s));

  EXPECT_EQ(disconnect_desktop(id).kind, 0);
  EXPECT_TRUE(view.until([](const DesktopView& v) { return v.closed.has_value(); }));
  EXPECT_EQ(view.closed.value_or("?"), "");
  // The stack installed no signal handlers of its own in the GUI's process.
  EXPECT_EQ(signal_handlers(), handlers);
}

// Closed by the GUI, a session's threads end and take every descriptor of
// the session with them.
TEST_F(ShadowTest, EndedSessionsLeaveNoThreadOrDescriptor) {
  auto cycle = [&] {
    std::string id = connected_id(config());
    ASSERT_FALSE(id.empty());
    {
      DesktopView view(id);
      EXPECT_TRUE(view.until([](const DesktopView& v) { return v.frames > 0; }, 60s));
      EXPECT_EQ(disconnect_desktop(id).kind, 0);
      EXPECT_TRUE(view.until([](const DesktopView& v) { return v.closed.has_value(); }, 60s));
    }
  };
  // The runtime's own descriptors are open once a session has run.
  ASSERT_NO_FATAL_FAILURE(cycle());
  ASSERT_TRUE(test_support::wait_until([] { return session_threads() == 0; }, 30s));
  const size_t before = open_descriptors();
  for (int k = 0; k < 2; ++k) ASSERT_NO_FATAL_FAILURE(cycle());
  EXPECT_TRUE(test_support::wait_until([] { return session_threads() == 0; }, 30s)) << session_threads();
  EXPECT_TRUE(test_support::wait_until([&] { return open_descriptors() <= before; }, 30s))
      << open_descriptors() << " descriptors, " << before << " before";
}

TEST_F(ShadowTest, WrongPasswordOrUser) {
  for (auto [user, password] : {std::pair{"alice", "wrong"}, std::pair{"mallory", kPassword}}) {
    DesktopConfig c = config();
    c.username = user;
    c.password = password;
    Reply reply = connect_desktop(c);
    ASSERT_EQ(reply.kind, 1);
    EXPECT_EQ(reply.payload.s, "[protocol] the server closed the connection during sign-in") << user;
  }
  DesktopConfig nobody = config();
  nobody.username = "  ";
  Reply reply = connect_desktop(nobody);
  EXPECT_EQ(reply.payload.s, "[auth] a user name is needed for Remote Desktop");
}

TEST_F(ShadowTest, PointerAndKeysReachTheDisplayAndHeldKeysAreReleased) {
  std::string id = connected_id(config());
  ASSERT_FALSE(id.empty());
  test_support::Xvfb& display = server_->display();
  auto pointer = [&](uint16_t x, uint16_t y) {
    return call([&](DartPort p) { wire_korvane_api_remote_desktop_pointer(p, wire_text(id), x, y, 0, 0, 0); });
  };
  auto key = [&](uint32_t code, uint32_t ch, bool down) {
    return call([&](DartPort p) { wire_korvane_api_remote_desktop_key(p, wire_text(id), code, ch, down); });
  };
  EXPECT_EQ(pointer(123, 45).kind, 0);
  EXPECT_TRUE(test_support::wait_until([&] { return pointer_is_at(display, 123, 45); }, 20s));
  // Beyond the desktop: the last pixel.
  EXPECT_EQ(pointer(5000, 5000).kind, 0);
  EXPECT_TRUE(test_support::wait_until([&] { return pointer_is_at(display, 799, 599); }, 20s));

  EXPECT_EQ(key(0x70004, 'a', true).kind, 0);
  EXPECT_TRUE(test_support::wait_until([&] { return key_is_down(display, XK_a); }, 20s));
  EXPECT_EQ(key(0x70004, 0, false).kind, 0);  // released by its scancode, whatever the character
  EXPECT_TRUE(test_support::wait_until([&] { return !key_is_down(display, XK_a); }, 20s));
  EXPECT_EQ(key(225, 0, true).kind, 0);  // Left Shift, held when the session ends
  EXPECT_TRUE(test_support::wait_until([&] { return key_is_down(display, XK_Shift_L); }, 20s));
  EXPECT_EQ(disconnect_desktop(id).kind, 0);
  EXPECT_TRUE(test_support::wait_until([&] { return !key_is_down(display, XK_Shift_L); }, 20s));
}

// Input sent as a burst of calls, none waiting for the one before, takes
// effect in the order of the calls: a release that overtook its press would
// leave its key held, a move that overtook the last one a pointer elsewhere.
TEST_F(ShadowTest, BurstOfInputTakesEffectInOrder) {
  std::string id = connected_id(config());
  ASSERT_FALSE(id.empty());
  test_support::Xvfb& display = server_->display();
  constexpr uint32_t kLetters = 26;
  constexpr uint16_t kMoves = 100;
  auto no_letter_held = [&] {
    for (uint32_t letter = 0; letter < kLetters; ++letter) {
      if (key_is_down(display, XK_a + letter)) return false;
    }
    return true;
  };
  for (uint16_t round = 0; round < 3; ++round) {
    const uint16_t x = 100 + 150 * round, y = 50;
    auto replies = burst(2 * kLetters + kMoves, [&](DartPort p, size_t call) {
      if (call < 2 * kLetters) {
        const uint32_t letter = static_cast<uint32_t>(call / 2);
        const bool down = call % 2 == 0;
        wire_korvane_api_remote_desktop_key(p, wire_text(id), 0x70004 + letter, down ? 'a' + letter : 0, down);
      } else {
        const auto k = static_cast<uint16_t>(call - 2 * kLetters);
        wire_korvane_api_remote_desktop_pointer(p, wire_text(id), x + k, y + k, 0, 0, 0);
      }
    });
    for (const Reply& r : replies) EXPECT_EQ(r.kind, 0) << r.payload.s;
    EXPECT_TRUE(test_support::wait_until([&] { return pointer_is_at(display, x + kMoves - 1, y + kMoves - 1); }, 20s));
    EXPECT_TRUE(no_letter_held());
  }
  EXPECT_EQ(disconnect_desktop(id).kind, 0);
}

// The server going away while the session runs.
TEST(ShadowServerEnd, TheSessionClosesWhenTheServerCloses) {
  auto server = std::make_unique<ShadowServer>(640, 480, kUser, kPassword);
  std::string id = connected_id({.protocol = "rdp", .port = server->port(), .username = kUser,
                                 .password = kPassword, .trusted_fingerprint = server->fingerprint()});
  ASSERT_FALSE(id.empty());
  DesktopView view(id);
  ASSERT_TRUE(view.until([](const DesktopView& v) { return v.width == 640; }, 60s));
  server.reset();
  EXPECT_TRUE(view.until([](const DesktopView& v) { return v.closed.has_value(); }, 60s));
  EXPECT_EQ(view.closed.value_or("?"), "the RDP server closed the connection");
  Reply s = desktop_status(id);
  EXPECT_EQ(s.payload[1].s, "closed");
  // Commands now find the session ended; the GUI still removes it.
  Reply key = call([&](DartPort p) { wire_korvane_api_remote_desktop_key(p, wire_text(id), 4, 0, true); });
  EXPECT_EQ(key.payload.s, "the remote desktop session has ended");
  EXPECT_EQ(disconnect_desktop(id).kind, 0);
  EXPECT_TRUE(test_support::wait_until([] { return session_threads() == 0; }, 30s)) << session_threads();
}

class XrdpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new XrdpServer(640, 480); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static XrdpServer* server_;
};
XrdpServer* XrdpTest::server_ = nullptr;

DesktopConfig xrdp_config(uint16_t port, const std::string& fingerprint) {
  // The VNC desktop's own size: xrdp then has no resize of its own to make
  // at the start, which could race the one a test asks for.
  return {.protocol = "rdp", .port = port, .username = "CORP\\bob", .password = "anything",
          .width = 640, .height = 480, .trusted_fingerprint = fingerprint};
}

// The desktop is resized on request (the display-control channel; xrdp
// passes it to Xvnc); the server then reactivates the session at the new
// size, and the picture follows.
TEST_F(XrdpTest, TlsSessionResizesOnRequest) {
  std::string id = connected_id(xrdp_config(server_->port(), server_->fingerprint()));
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(desktop_status(id).payload[5].s, server_->fingerprint());
  DesktopView view(id);
  ASSERT_EQ(view.reply().kind, 0);
  ASSERT_TRUE(view.until([](const DesktopView& v) { return v.width > 0; }, 60s));
  draw_test_picture(server_->display(), 7);
  EXPECT_TRUE(view.until([&](const DesktopView& v) { return matches_screen(v, server_->display()); }, 60s));

  // 801 wide is asked for as 800.
  Reply resize = call([&](DartPort p) { wire_korvane_api_remote_desktop_resize(p, wire_text(id), 801, 600); });
  EXPECT_EQ(resize.kind, 0);
  EXPECT_TRUE(view.until([](const DesktopView& v) { return v.width == 800 && v.height == 600; }, 60s));
  Reply s = desktop_status(id);
  EXPECT_EQ(s.payload[3].i, 800);
  EXPECT_EQ(s.payload[4].i, 600);
  draw_test_picture(server_->display(), 8);
  EXPECT_TRUE(view.until([&](const DesktopView& v) { return matches_screen(v, server_->display()); }, 60s));
  if (HasFailure()) std::fprintf(stderr, "xrdp's log:\n%s\n", server_->log().c_str());
  EXPECT_EQ(disconnect_desktop(id).kind, 0);
  EXPECT_TRUE(view.until([](const DesktopView& v) { return v.closed.has_value(); }));
}

TEST_F(XrdpTest, ClipboardBothWays) {
  std::string id = connected_id(xrdp_config(server_->port(), server_->fingerprint()));
  ASSERT_FALSE(id.empty());
  DesktopView view(id);
  test_support::Xvfb& display = server_->display();

  // Ours to the server's display.
  Reply set = call([&](DartPort p) {
    wire_korvane_api_remote_desktop_clipboard_set(p, wire_text(id), wire_text("hello w\u00f6rld \u20ac"));
  });
  EXPECT_EQ(set.kind, 0);
  EXPECT_TRUE(test_support::wait_until([&] { return clipboard_of(display) == "hello w\u00f6rld \u20ac"; }, 30s));

  // The display's to us: xclip owns the clipboard until it has served it.
  const std::string file = display.dir() + "/clip.txt";
  std::ofstream(file) << "from the server \u00e9";
  test_support::Process owner("/usr/bin/xclip", {"xclip", "-selection", "clipboard", "-quiet", "-i", file},
                              test_support::Env{{"DISPLAY", display.display()}}, display.dir() + "/xclip-in");
  EXPECT_TRUE(view.until(
      [](const DesktopView& v) { return !v.clipboard.empty() && v.clipboard.back() == "from the server \u00e9"; },
      30s));
  Reply get = call([&](DartPort p) { wire_korvane_api_remote_desktop_clipboard_get(p, wire_text(id)); });
  EXPECT_EQ(get.payload.s, "from the server \u00e9");
  owner.stop();
  disconnect_desktop(id);
}

TEST_F(XrdpTest, TheCertificateIsCheckedBeforeTheSignIn) {
  Reply reply = connect_desktop({.protocol = "rdp", .port = server_->port(), .username = "bob", .password = "pw"});
  ASSERT_EQ(reply.kind, 1);
  EXPECT_EQ(reply.payload.s, "[cert-changed] " + server_->fingerprint());
}

// A listener that accepts and then says nothing: the connect gives up at
// its time limit.
TEST(SilentServer, TheConnectGivesUpInTime) {
  const uint16_t port = free_loopback_port();
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  const auto started = std::chrono::steady_clock::now();
  Reply reply = connect_desktop({.protocol = "rdp", .port = port, .username = "bob", .password = "pw"});
  ASSERT_EQ(reply.kind, 1);
  EXPECT_EQ(reply.payload.s, "[unreachable] the desktop did not answer in time");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 39s);
  // The session's threads give up at their own limit a little later, and end.
  EXPECT_TRUE(test_support::wait_until([] { return session_threads() == 0; }, 60s));
  ::close(listener);
}

// A server that closes each connection as soon as it has taken it.
TEST(ClosingServer, TheConnectSaysTheServerClosed) {
  uint16_t port = 0;
  const int listener = listen_loopback(port);
  std::thread closer([listener] {
    for (int connection; (connection = ::accept(listener, nullptr, nullptr)) >= 0;) ::close(connection);
  });
  Reply reply = connect_desktop({.protocol = "rdp", .port = port, .username = "bob", .password = "pw"});
  ::shutdown(listener, SHUT_RDWR);
  closer.join();
  ::close(listener);
  ASSERT_EQ(reply.kind, 1);
  EXPECT_EQ(reply.payload.s, "[protocol] the server closed the connection during sign-in");
}

}  // namespace
}  // namespace korvane::test
