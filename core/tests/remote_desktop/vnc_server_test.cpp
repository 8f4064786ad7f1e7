// The VNC client against real servers on 127.0.0.1: TigerVNC's Xvnc and
// x11vnc on Xvfb. Pictures are compared pixel for pixel with the served
// display; input and clipboard are watched on that display.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "process.h"
#include "remote_desktop/desktop_client.h"
#include "remote_desktop/vnc_servers.h"
#include "support/loopback.h"

// Last: Xlib's macros (None, Bool, ...) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace korvane::test {
namespace {

using namespace std::chrono_literals;

// Our SetEncodings message as the client sends it (ZRLE, Hextile, CopyRect,
// Raw, DesktopSize), to be found and replaced in the client's bytes.
const std::vector<uint8_t> kOurEncodings = {2, 0, 0, 5, 0, 0, 0, 16, 0, 0, 0, 5, 0, 0, 0, 1,
                                            0, 0, 0, 0, 0xff, 0xff, 0xff, 0x21};

// A loopback relay to a VNC server that offers the server other encodings
// than the client did, so that one server can be made to use each of them.
class EncodingProxy {
 public:
  // Builds the SetEncodings message that replaces the client's: type 2, a padding byte, a two-byte
  // count whose high byte is zero, then each encoding as four big-endian bytes. For {5, -223} that
  // gives 2,0,0,2, then 0,0,0,5, then 0xff,0xff,0xff,0x21, which is the same DesktopSize value
  // that ends kOurEncodings.
  EncodingProxy(uint16_t server_port, const std::vector<int32_t>& encodings) : server_port_(server_port) {
    replacement_ = {2, 0, 0, static_cast<uint8_t>(encodings.size())};
    for (int32_t e : encodings) {
      uint32_t v = static_cast<uint32_t>(e);
      for (int shift = 24; shift >= 0; shift -= 8) replacement_.push_back(static_cast<uint8_t>(v >> shift));
    }
    listener_ = listen_loopback(port_);
    // The acceptor thread starts only after listener_ is set, because accept_loop reads it from
    // its first call on.
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // Teardown runs in order. Shutting the listener makes accept4 fail, so accept_loop returns.
  // Joining the acceptor means no more sockets or pumps get added. Shutting every socket wakes
  // each pump blocked in read. The descriptors are closed only after every pump has been joined,
  // so no pump can read a number that was already closed and reused.
  ~EncodingProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (int fd : sockets_) ::close(fd);
  }
  uint16_t port() const { return port_; }
  bool replaced() const { return replaced_; }

 private:
  // Each accepted client gets its own connection to the server and two pump threads. The loop ends
  // only when accept4 fails, as it does once the destructor shuts the listener.
  void accept_loop() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      int server = connect_loopback(server_port_);
      std::lock_guard lock(mutex_);
      sockets_.push_back(client);
      // When the server can't be reached, the client socket is still kept in sockets_ so the
      // destructor closes it. Shutting it now gives the client end of file at once, so it doesn't
      // wait for a greeting that never comes.
      if (server < 0) {
        ::shutdown(client, SHUT_RDWR);
        continue;
      }
      sockets_.push_back(server);
      // One pump per direction. Only the client-to-server direction rewrites, since SetEncodings
      // is a client message.
      pumps_.emplace_back([this, client, server] { pump(client, server, true); });
      pumps_.emplace_back([this, client, server] { pump(server, client, false); });
    }
  }
  // Copies bytes until read reports end of file or an error, or until a send is short. Then only
  // the write side of the peer is shut, so the opposite direction keeps flowing until it ends on
  // its own. MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE.
  void pump(int from, int to, bool rewrite) {
    std::vector<uint8_t> buffer(1 << 16);
    for (;;) {
      ssize_t n = ::read(from, buffer.data(), buffer.size());
      if (n <= 0) break;
      std::vector<uint8_t> chunk(buffer.begin(), buffer.begin() + n);
      if (rewrite) {
        // The search looks at one read at a time. The client's message is replaced only when all
        // 24 of its bytes arrive in the same chunk.
        auto at = std::search(chunk.begin(), chunk.end(), kOurEncodings.begin(), kOurEncodings.end());
        if (at != chunk.end()) {
          // erase returns the position where the old message began, so the replacement is spliced
          // in exactly there and the bytes around it keep their order. The chunk's length can
          // change, and the send below uses the new size.
          at = chunk.erase(at, at + static_cast<long>(kOurEncodings.size()));
          chunk.insert(at, replacement_.begin(), replacement_.end());
          replaced_ = true;
        }
      }
      if (::send(to, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  uint16_t server_port_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::vector<uint8_t> replacement_;
  // Atomic because a pump thread sets it while the test thread polls it through replaced().
  std::atomic<bool> replaced_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> pumps_;
};

// A single 640x480 Xvnc server is shared by every test in this suite. It is created once before
// the first test and deleted after the last, so a test that changes the display, such as its size,
// puts it back before it ends.
class XvncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new XvncServer(640, 480); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static XvncServer* server_;
};
XvncServer* XvncTest::server_ = nullptr;

TEST_F(XvncTest, StatusAndPictureMatchTheScreenWithEachEncoding) {
  struct Case {
    const char* name;
    std::vector<int32_t> encodings;  // empty: as the client offers them (ZRLE first)
  };
  // Each draw gets a new seed, so every picture differs from the one before and the server has a
  // change to send.
  unsigned seed = 1;
  for (const Case& c : std::vector<Case>{{"ZRLE", {}},
                                         {"Hextile", {5, -223}},
                                         {"Raw", {0, -223}},
                                         {"CopyRect", {1, 0, -223}}}) {
    SCOPED_TRACE(c.name);
    std::optional<EncodingProxy> proxy;
    uint16_t port = server_->port();
    // The ZRLE case connects straight to the server, because the client already offers ZRLE first.
    // The other cases go through a relay that swaps in their own list.
    if (!c.encodings.empty()) {
      proxy.emplace(server_->port(), c.encodings);
      port = proxy->port();
    }
    draw_test_picture(server_->display(), seed++);
    std::string id = connected_id({.port = port});
    ASSERT_FALSE(id.empty());
    // The connect may finish before the relay has passed our first messages on.
    if (proxy) {
      EXPECT_TRUE(test_support::wait_until([&] { return proxy->replaced(); }, 20s));
    }

    Reply s = desktop_status(id);
    ASSERT_EQ(s.kind, 0);
    EXPECT_EQ(s.payload[0].s, "vnc");
    EXPECT_EQ(s.payload[1].s, "connected");
    EXPECT_FALSE(s.payload[2].s.empty());  // the desktop's name
    EXPECT_EQ(s.payload[3].i, 640);
    EXPECT_EQ(s.payload[4].i, 480);
    EXPECT_FALSE(s.payload[6].b);

    DesktopView view(id);
    ASSERT_EQ(view.reply().kind, 0);
    EXPECT_TRUE(view.until([&](const DesktopView& v) { return matches_screen(v, server_->display()); }));

    // A change on the display arrives as an update.
    draw_test_picture(server_->display(), seed++);
    // The area from (0,100) moved to (40,101) overlaps its source. This gives the CopyRect case a
    // copy the server can send as one, and the picture must still match the display afterwards.
    if (!c.encodings.empty() && c.encodings[0] == 1) {
      // Moving a part of the screen is sent as a copy.
      ::Display* x = server_->display().connection();
      ::GC gc = ::XCreateGC(x, DefaultRootWindow(x), 0, nullptr);
      ::XCopyArea(x, DefaultRootWindow(x), DefaultRootWindow(x), gc, 0, 100, 300, 200, 40, 101);
      ::XFreeGC(x, gc);
      ::XSync(x, False);
    }
    EXPECT_TRUE(view.until([&](const DesktopView& v) { return matches_screen(v, server_->display()); }));

    // A normal disconnect closes the view with an empty reason. The session's id is then unknown
    // to desktop_status.
    EXPECT_EQ(disconnect_desktop(id).kind, 0);
    EXPECT_TRUE(view.until([](const DesktopView& v) { return v.closed.has_value(); }));
    EXPECT_EQ(view.closed.value_or("?"), "");
    EXPECT_EQ(desktop_status(id).payload.s, "remote desktop session not found");
  }
}

// Pointer moves and key presses are checked by asking the X display itself, with a poll of up to
// 20 seconds for each.
TEST_F(XvncTest, PointerAndKeysReachTheDisplay) {
  std::string id = connected_id({.port = server_->port()});
  ASSERT_FALSE(id.empty());
  auto pointer = [&](uint16_t px, uint16_t py) {
    return call([&](DartPort p) { wire_korvane_api_remote_desktop_pointer(p, wire_text(id), px, py, 0, 0, 0); });
  };
  EXPECT_EQ(pointer(123, 45).kind, 0);
  EXPECT_TRUE(test_support::wait_until([&] { return pointer_is_at(server_->display(), 123, 45); }, 20s));
  EXPECT_EQ(pointer(7, 400).kind, 0);
  EXPECT_TRUE(test_support::wait_until([&] { return pointer_is_at(server_->display(), 7, 400); }, 20s));

  auto key = [&](uint32_t code, uint32_t ch, bool down) {
    return call([&](DartPort p) { wire_korvane_api_remote_desktop_key(p, wire_text(id), code, ch, down); });
  };
  // "a" by its usage and character; held until released.
  EXPECT_EQ(key(0x70004, 'a', true).kind, 0);
  EXPECT_TRUE(test_support::wait_until([&] { return key_is_down(server_->display(), XK_a); }, 20s));
  EXPECT_EQ(key(0x70004, 'a', false).kind, 0);
  EXPECT_TRUE(test_support::wait_until([&] { return !key_is_down(server_->display(), XK_a); }, 20s));
  // A key still held when the session ends is released.
  EXPECT_EQ(key(225, 0, true).kind, 0);  // Left Shift
  EXPECT_TRUE(test_support::wait_until([&] { return key_is_down(server_->display(), XK_Shift_L); }, 20s));
  // Disconnecting while Left Shift is still down must send its release, so the display no longer
  // reports XK_Shift_L held.
  EXPECT_EQ(disconnect_desktop(id).kind, 0);
  EXPECT_TRUE(test_support::wait_until([&] { return !key_is_down(server_->display(), XK_Shift_L); }, 20s));
}

TEST_F(XvncTest, ClipboardBothWays) {
  std::string id = connected_id({.port = server_->port()});
  ASSERT_FALSE(id.empty());
  DesktopView view(id);

  // Ours to the server: CR LF becomes LF; Latin-1 passes.
  auto set = call([&](DartPort p) {
    wire_korvane_api_remote_desktop_clipboard_set(p, wire_text(id), wire_text("hello\r\nw\u00f6rld"));
  });
  EXPECT_EQ(set.kind, 0);
  EXPECT_TRUE(test_support::wait_until([&] { return clipboard_of(server_->display()) == "hello\nw\u00f6rld"; }, 20s));

  // The server's to us: xclip owns the clipboard until it has served it.
  const std::string file = server_->display().dir() + "/clip.txt";
  {
    std::ofstream out(file);
    out << "from the server \u00e9";
  }
  test_support::Process owner("/usr/bin/xclip", {"xclip", "-selection", "clipboard", "-quiet", "-i", file},
                              test_support::Env{{"DISPLAY", server_->display().display()}},
                              server_->display().dir() + "/xclip-in");
  EXPECT_TRUE(view.until([](const DesktopView& v) {
    return !v.clipboard.empty() && v.clipboard.back() == "from the server \u00e9";
  }));
  // The get call answers with the text that last came from the server, the same text the view
  // already saw.
  auto get = call([&](DartPort p) { wire_korvane_api_remote_desktop_clipboard_get(p, wire_text(id)); });
  EXPECT_EQ(get.payload.s, "from the server \u00e9");
  owner.stop();
  disconnect_desktop(id);
}

TEST_F(XvncTest, DesktopSizeFollowsTheServer) {
  std::string id = connected_id({.port = server_->port()});
  ASSERT_FALSE(id.empty());
  DesktopView view(id);
  // Waits for the first picture at the starting size before resizing, so the 800x600 check below
  // can only pass because of the server's change.
  ASSERT_TRUE(view.until([](const DesktopView& v) { return v.width == 640; }));
  auto xrandr = [&](const std::string& size) {
    test_support::Process p("/usr/bin/xrandr", {"xrandr", "-s", size},
                            test_support::Env{{"DISPLAY", server_->display().display()}},
                            server_->display().dir() + "/xrandr");
    return p.wait(30s);
  };
  ASSERT_EQ(xrandr("800x600"), 0);
  EXPECT_TRUE(view.until([](const DesktopView& v) { return v.width == 800 && v.height == 600; }));
  draw_test_picture(server_->display(), 9);
  EXPECT_TRUE(view.until([&](const DesktopView& v) { return matches_screen(v, server_->display()); }));
  Reply s = desktop_status(id);
  EXPECT_EQ(s.payload[3].i, 800);
  EXPECT_EQ(s.payload[4].i, 600);
  // Puts back the suite's 640x480 size for the tests that share this server.
  ASSERT_EQ(xrandr("640x480"), 0);
  disconnect_desktop(id);
}

TEST(XvncSecurity, UnsupportedTypeIsNamed) {
  // This server offers only the TLSNone type, which the error names as VeNCrypt.
  XvncServer server(320, 240, "TLSNone");
  Reply reply = connect_desktop({.port = server.port()});
  EXPECT_EQ(reply.kind, 1);
  EXPECT_EQ(reply.payload.s,
            "[protocol] the VNC server only offers sign-in methods this app does not support (VeNCrypt) \u2014 allow "
            "plain VNC password authentication on the server");
}

// x11vnc: versions 3.3 and 3.7, and VNC authentication.
TEST(X11vnc, VersionsAndPasswords) {
  // Each case starts its own x11vnc server with the given arguments. A case with an error expects
  // connect_desktop to fail (kind 1) with exactly that text. Otherwise the reply carries the
  // session id.
  struct Case {
    std::vector<std::string> server_args;
    std::string password;
    std::string error;  // empty: connects
  };
  for (const Case& c : std::vector<Case>{
           {{"-rfbversion", "3.3"}, "", ""},
           {{"-rfbversion", "3.7"}, "", ""},
           {{"-rfbversion", "3.8"}, "ignored", ""},  // None wins over a password
           // Only the first eight characters of a password count.
           {{"-passwd", "secret12"}, "secret12XY", ""},
           {{"-passwd", "secret12"}, "secret13", "[auth] the VNC server did not accept the password"},
           {{"-passwd", "secret12"}, "", "[password-required] this VNC server asks for a password"},
           {{"-passwd", "secret12", "-rfbversion", "3.3"}, "secret12", ""},
       }) {
    // The trace names the last server argument and the password, enough to tell the cases apart.
    SCOPED_TRACE(c.server_args.back() + " / " + c.password);
    X11vncServer server(320, 200, c.server_args);
    draw_test_picture(server.display(), 3);
    Reply reply = connect_desktop({.port = server.port(), .password = c.password});
    if (!c.error.empty()) {
      EXPECT_EQ(reply.kind, 1);
      EXPECT_EQ(reply.payload.s, c.error);
      continue;
    }
    ASSERT_EQ(reply.kind, 0) << reply.payload.s;
    DesktopView view(reply.payload.s);
    EXPECT_TRUE(view.until([&](const DesktopView& v) { return matches_screen(v, server.display()); }));
    disconnect_desktop(reply.payload.s);
  }
}

}  // namespace
}  // namespace korvane::test
