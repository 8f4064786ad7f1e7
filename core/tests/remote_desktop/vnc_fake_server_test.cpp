// Servers that misbehave in ways real ones here cannot be made to: a fake
// that sends a scripted byte sequence on connect and reads what comes back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "process.h"
#include "remote_desktop/desktop_client.h"
#include "support/loopback.h"
#include "support/own_process.h"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;

// Sends its script on connect, then keeps what the client sends until the
// client closes; a second script, if any, goes once what the client sent
// makes `ready` true.
class ScriptedServer {
 public:
  using Ready = std::function<bool(const std::vector<uint8_t>& received)>;
  explicit ScriptedServer(std::vector<uint8_t> script, std::vector<uint8_t> then = {}, Ready ready = nullptr)
      : script_(std::move(script)), then_(std::move(then)), ready_(std::move(ready)) {
    listener_ = listen_loopback(port_, 1);
    thread_ = std::thread([this] {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ::send(fd, script_.data(), script_.size(), MSG_NOSIGNAL);
      char chunk[4096];
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        std::lock_guard lock(mutex_);
        received_.insert(received_.end(), chunk, chunk + n);
        if (ready_ && ready_(received_)) {
          ready_ = nullptr;
          ::send(fd, then_.data(), then_.size(), MSG_NOSIGNAL);
        }
      }
      ::close(fd);
      client_closed_ = true;
    });
  }
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  bool client_closed() const { return client_closed_; }
  std::vector<uint8_t> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::vector<uint8_t> script_;
  std::vector<uint8_t> then_;
  Ready ready_;
  int listener_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<uint8_t> received_;
  std::atomic<bool> client_closed_{false};
  std::thread thread_;
};

void text(std::vector<uint8_t>& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }
void u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void u16(std::vector<uint8_t>& out, uint16_t v) { out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)}); }
// ServerInit of a screen of this size and name.
void server_init(std::vector<uint8_t>& out, const std::string& name, uint16_t width = 4, uint16_t height = 4) {
  u16(out, width);
  u16(out, height);
  out.insert(out.end(), 16, 0);
  u32(out, static_cast<uint32_t>(name.size()));
  text(out, name);
}

TEST(FakeServer, LongTightListsKeepTheStreamAligned) {
  std::vector<uint8_t> script;
  text(script, "RFB 003.008\n");
  script.insert(script.end(), {1, 16});  // Tight only
  u32(script, 70);                       // more tunnel records than are looked at
  script.insert(script.end(), 70 * 16, 0);
  u32(script, 0);  // no sign-in: None inside
  u32(script, 0);  // security result: success
  server_init(script, "tight");
  script.insert(script.end(), 8, 0);  // Tight's interaction capabilities: none
  ScriptedServer server(script);
  Reply reply = connect_desktop({.port = server.port(), .password = "pw"});
  ASSERT_EQ(reply.kind, 0) << reply.payload.s;
  Reply status = call([&](DartPort p) { wire_korvane_api_remote_desktop_status(p, wire_text(reply.payload.s)); });
  EXPECT_EQ(status.payload[2].s, "tight");
  call([&](DartPort p) { wire_korvane_api_remote_desktop_disconnect(p, wire_text(reply.payload.s)); });
}

TEST(FakeServer, LongNameIsCutAndVersion33TightIsRefused) {
  {
    std::vector<uint8_t> script;
    text(script, "RFB 003.008\n");
    script.insert(script.end(), {1, 1});
    u32(script, 0);
    server_init(script, std::string(10000, 'n'));
    ScriptedServer server(script);
    Reply reply = connect_desktop({.port = server.port()});
    ASSERT_EQ(reply.kind, 0) << reply.payload.s;
    Reply status = call([&](DartPort p) { wire_korvane_api_remote_desktop_status(p, wire_text(reply.payload.s)); });
    EXPECT_EQ(status.payload[2].s, std::string(4096, 'n'));
    call([&](DartPort p) { wire_korvane_api_remote_desktop_disconnect(p, wire_text(reply.payload.s)); });
  }
  {
    std::vector<uint8_t> script;
    text(script, "RFB 003.003\n");
    u32(script, 16);
    ScriptedServer server(script);
    Reply reply = connect_desktop({.port = server.port(), .password = "pw"});
    EXPECT_EQ(reply.kind, 1);
    EXPECT_TRUE(reply.payload.s.starts_with("[protocol] ")) << reply.payload.s;
  }
}

// ---- a running session against a hostile server ----

constexpr uint16_t kWidth = 32, kHeight = 16;

// RFB 3.8 without sign-in on a kWidth x kHeight screen, then `messages`.
std::vector<uint8_t> session_script(const std::vector<uint8_t>& messages) {
  std::vector<uint8_t> script;
  text(script, "RFB 003.008\n");
  script.insert(script.end(), {1, 1});
  u32(script, 0);
  server_init(script, "fake", kWidth, kHeight);
  script.insert(script.end(), messages.begin(), messages.end());
  return script;
}

void update_header(std::vector<uint8_t>& out, uint16_t rectangles) {
  out.insert(out.end(), {0, 0});
  u16(out, rectangles);
}
void rect(std::vector<uint8_t>& out, uint16_t x, uint16_t y, uint16_t width, uint16_t height, int32_t encoding) {
  for (uint16_t v : {x, y, width, height}) u16(out, v);
  u32(out, static_cast<uint32_t>(encoding));
}
void pixel(std::vector<uint8_t>& out, uint8_t red, uint8_t green, uint8_t blue) {
  out.insert(out.end(), {red, green, blue, 0});
}
// One update with a 1x1 Raw rectangle: a mark that everything before it was read.
void marker(std::vector<uint8_t>& out, uint16_t x, uint16_t y) {
  update_header(out, 1);
  rect(out, x, y, 1, 1, 0);
  pixel(out, 255, 0, 0);
}

// The client's messages (type and where it starts) among what it sent after
// a 3.8 handshake without sign-in.
std::vector<std::pair<uint8_t, size_t>> client_messages(const std::vector<uint8_t>& sent) {
  std::vector<std::pair<uint8_t, size_t>> messages;
  size_t at = 12 + 1 + 1;  // version, security type, ClientInit
  for (;;) {
    if (at >= sent.size()) return messages;
    size_t length = 0;
    switch (sent[at]) {
      case 0: length = 20; break;                                                   // SetPixelFormat
      case 2: length = at + 4 <= sent.size() ? 4 + 4 * size_t(sent[at + 3]) : 4; break;  // SetEncodings
      case 3: length = 10; break;                                                   // FramebufferUpdateRequest
      case 4: length = 8; break;                                                    // KeyEvent
      case 5: length = 6; break;                                                    // PointerEvent
      default: ADD_FAILURE() << "client message " << int(sent[at]); return messages;
    }
    if (at + length > sent.size()) return messages;
    messages.emplace_back(sent[at], at);
    at += length;
  }
}

// The incremental flags of the client's FramebufferUpdateRequests.
std::vector<bool> update_requests(const std::vector<uint8_t>& sent) {
  std::vector<bool> requests;
  for (auto [type, at] : client_messages(sent))
    if (type == 3) requests.push_back(sent[at + 1] != 0);
  return requests;
}

std::array<uint8_t, 4> at(const DesktopView& view, int x, int y) {
  std::array<uint8_t, 4> rgba{};
  if (x < view.width && y < view.height) std::memcpy(rgba.data(), &view.pixels[(size_t(y) * view.width + x) * 4], 4);
  return rgba;
}

// Serves one client on `listener`: drops what it sends, sends `handshake`,
// then what `next` gives, for as long as the client takes it, until `next`
// gives nothing. Returns once the client has closed.
void serve_stream(int listener, const std::vector<uint8_t>& handshake,
                  const std::function<std::vector<uint8_t>()>& next) {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::thread drain([fd] {
    char chunk[4096];
    while (::read(fd, chunk, sizeof chunk) > 0) {
    }
  });
  bool open = ::send(fd, handshake.data(), handshake.size(), MSG_NOSIGNAL) > 0;
  while (open) {
    std::vector<uint8_t> bytes = next();
    if (bytes.empty()) break;
    open = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  drain.join();
  ::close(fd);
}

using Rgba = std::array<uint8_t, 4>;
constexpr Rgba kRed{255, 0, 0, 255}, kGreen{0, 255, 0, 255}, kBlue{0, 0, 255, 255}, kBlack{0, 0, 0, 255};

void disconnect(const std::string& id) {
  call([&](DartPort p) { wire_korvane_api_remote_desktop_disconnect(p, wire_text(id)); });
}

TEST(HostileServer, CutTextOfTwoMebibytesKeepsTheFirstAndTheStreamAligned) {
  std::vector<uint8_t> messages = {3, 0, 0, 0};
  u32(messages, 2 << 20);
  messages.insert(messages.end(), 2 << 20, 0xE9);
  messages.push_back(2);  // Bell
  marker(messages, 0, 0);
  ScriptedServer server(session_script(messages));
  Reply reply = connect_desktop({.port = server.port()});
  ASSERT_EQ(reply.kind, 0) << reply.payload.s;
  DesktopView view(reply.payload.s);
  EXPECT_TRUE(view.until([](const DesktopView& v) { return at(v, 0, 0) == kRed || v.closed; }));
  EXPECT_FALSE(view.closed.has_value()) << *view.closed;
  auto get = call([&](DartPort p) { wire_korvane_api_remote_desktop_clipboard_get(p, wire_text(reply.payload.s)); });
  std::string expected;
  for (int i = 0; i < (1 << 20); ++i) expected += "\u00e9";
  EXPECT_TRUE(get.payload.s == expected) << get.payload.s.size() << " bytes";
  disconnect(reply.payload.s);
}

TEST(HostileServer, EmptyUpdatesAreAnsweredWithoutAQueuePerUpdate) {
  {
    // One update without rectangles still asks for the next.
    std::vector<uint8_t> messages;
    update_header(messages, 0);
    ScriptedServer server(session_script(messages));
    Reply reply = connect_desktop({.port = server.port()});
    ASSERT_EQ(reply.kind, 0) << reply.payload.s;
    EXPECT_TRUE(test_support::wait_until([&] { return update_requests(server.received()).size() >= 2; }, 20s));
    EXPECT_EQ(update_requests(server.received()), (std::vector<bool>{false, true}));
    disconnect(reply.payload.s);
  }
  {
    // A flood of them, faster than the server reads our requests: the updates
    // the reader finds waiting together are answered by one request, so
    // nothing piles up per update while our writes wait.
    constexpr int kUpdates = 200000;
    std::vector<uint8_t> messages;
    for (int i = 0; i < kUpdates; ++i) update_header(messages, 0);
    marker(messages, 0, 0);
    ScriptedServer server(session_script(messages));
    Reply reply = connect_desktop({.port = server.port()});
    ASSERT_EQ(reply.kind, 0) << reply.payload.s;
    DesktopView view(reply.payload.s);
    EXPECT_TRUE(view.until([](const DesktopView& v) { return at(v, 0, 0) == kRed || v.closed; }));
    disconnect(reply.payload.s);
    ASSERT_TRUE(test_support::wait_until([&] { return server.client_closed(); }, 20s));
    const size_t requests = update_requests(server.received()).size();
    EXPECT_GE(requests, 2u);
    EXPECT_LT(requests, size_t{kUpdates} / 2);
  }
}

// Input sent as a burst of calls, none waiting for the one before (a key's
// press and release, a move and the next), reaches the server in the order
// of the calls: a release overtaking its press would leave the key held.
TEST(HostileServer, BurstOfInputReachesTheServerInOrder) {
  ScriptedServer server(session_script({}));
  DesktopConfig config;
  config.port = server.port();
  Reply reply = connect_desktop(config);
  ASSERT_EQ(reply.kind, 0) << reply.payload.s;
  const std::string id = reply.payload.s;
  // Per step: a move to (k % width, k / width), then a press and a release.
  constexpr size_t kSteps = 100;
  auto replies = burst(3 * kSteps, [&](DartPort p, size_t call) {
    const size_t k = call / 3;
    const auto letter = static_cast<uint32_t>(k % 26);
    switch (call % 3) {
      case 0:
        wire_korvane_api_remote_desktop_pointer(p, wire_text(id), static_cast<uint16_t>(k % kWidth),
                                                static_cast<uint16_t>(k / kWidth), 0, 0, 0);
        break;
      case 1: wire_korvane_api_remote_desktop_key(p, wire_text(id), 4 + letter, 'a' + letter, true); break;
      default: wire_korvane_api_remote_desktop_key(p, wire_text(id), 4 + letter, 0, false); break;
    }
  });
  for (const Reply& r : replies) EXPECT_EQ(r.kind, 0) << r.payload.s;

  // Each input message as (type, x or key-down flag, y or keysym).
  using Input = std::tuple<uint8_t, uint32_t, uint32_t>;
  std::vector<Input> expected;
  for (size_t k = 0; k < kSteps; ++k) {
    const uint32_t letter = 'a' + static_cast<uint32_t>(k % 26);
    expected.emplace_back(5, k % kWidth, k / kWidth);
    expected.emplace_back(4, 1, letter);
    expected.emplace_back(4, 0, letter);
  }
  auto inputs = [&] {
    const std::vector<uint8_t> sent = server.received();
    auto be16 = [&](size_t at) { return uint32_t(sent[at]) << 8 | sent[at + 1]; };
    std::vector<Input> seen;
    for (auto [type, at] : client_messages(sent)) {
      if (type == 4) seen.emplace_back(4, sent[at + 1], be16(at + 4) << 16 | be16(at + 6));
      if (type == 5) seen.emplace_back(5, be16(at + 2), be16(at + 4));
    }
    return seen;
  };
  EXPECT_TRUE(test_support::wait_until([&] { return inputs().size() >= expected.size(); }, 20s));
  EXPECT_EQ(inputs(), expected);
  disconnect(id);
}

TEST(HostileServer, RectanglesOutsideTheirBoundsAreDroppedAndTheSessionGoesOn) {
  std::vector<uint8_t> m;
  update_header(m, 7);
  // Two Hextile tiles: blue background and green foreground; a subrectangle
  // at x 15 and 2 wide reaches outside the first tile and is skipped, one at
  // (0, 0) is drawn; the second tile (flags 0) keeps the blue background.
  rect(m, 0, 0, kWidth, 1, 5);
  m.push_back(2 | 4 | 8);
  pixel(m, 0, 0, 255);
  pixel(m, 0, 255, 0);
  m.insert(m.end(), {2, 0xF0, 0x10});  // two; x 15, y 0, 2x1
  m.insert(m.end(), {0x10, 0x00});     // x 1, y 0, 1x1
  m.push_back(0);
  // The first tile of a rectangle with flags 0 is opaque black.
  rect(m, 0, 1, 1, 1, 0);
  pixel(m, 0, 255, 0);
  rect(m, 0, 1, 1, 1, 5);
  m.push_back(0);
  // A copy from outside the screen, and one to outside it: ignored.
  rect(m, 0, 2, kWidth, 1, 1);
  u16(m, 65535);
  u16(m, 0);
  rect(m, 65535, 65535, 1, 1, 1);
  u16(m, 0);
  u16(m, 0);
  // Raw pixels of a size that fits, placed partly outside: read and dropped.
  rect(m, kWidth - 2, 3, 4, 1, 0);
  for (int i = 0; i < 4; ++i) pixel(m, 0, 255, 0);
  rect(m, kWidth - 1, kHeight - 1, 1, 1, 0);
  pixel(m, 255, 0, 0);
  ScriptedServer server(session_script(m));
  Reply reply = connect_desktop({.port = server.port()});
  ASSERT_EQ(reply.kind, 0) << reply.payload.s;
  DesktopView view(reply.payload.s);
  EXPECT_TRUE(view.until([](const DesktopView& v) { return at(v, kWidth - 1, kHeight - 1) == kRed || v.closed; }));
  EXPECT_FALSE(view.closed.has_value()) << *view.closed;
  EXPECT_EQ(at(view, 0, 0), kBlue);
  EXPECT_EQ(at(view, 1, 0), kGreen);
  EXPECT_EQ(at(view, 15, 0), kBlue);
  EXPECT_EQ(at(view, 16, 0), kBlue);
  EXPECT_EQ(at(view, 31, 0), kBlue);
  EXPECT_EQ(at(view, 0, 1), kBlack);
  EXPECT_EQ(at(view, kWidth - 2, 3), kBlack);  // untouched (frames are opaque)
  disconnect(reply.payload.s);
}

// Each update a new size, in turn larger and smaller, and a picture of it
// in one colour: the GUI is told each size before any frame of it, however
// the updates fall between the frames.
TEST(HostileServer, EachNewSizeReachesTheGuiBeforeItsFrames) {
  constexpr int kUpdates = 2000;
  std::vector<uint8_t> m;
  for (int i = 0; i < kUpdates; ++i) {
    const bool large = i % 2 == 1;
    const uint16_t w = large ? 24 : 8, h = large ? 12 : 4;
    update_header(m, 2);
    rect(m, 0, 0, w, h, -223);
    rect(m, 0, 0, w, h, 0);
    for (int p = 0; p < w * h; ++p) pixel(m, 0, large ? 255 : 0, 255);
  }
  marker(m, 0, 0);
  // The updates come once the GUI watches: after a pointer event it sends.
  ScriptedServer server(session_script({}), m, [](const std::vector<uint8_t>& received) {
    auto messages = client_messages(received);
    return std::any_of(messages.begin(), messages.end(), [](auto m) { return m.first == 5; });
  });
  Reply reply = connect_desktop({.port = server.port()});
  ASSERT_EQ(reply.kind, 0) << reply.payload.s;
  DesktopView view(reply.payload.s);
  ASSERT_TRUE(view.until([](const DesktopView& v) { return v.width == kWidth; }));
  call([&](DartPort p) { wire_korvane_api_remote_desktop_pointer(p, wire_text(reply.payload.s), 1, 1, 0, 0, 0); });
  EXPECT_TRUE(view.until([](const DesktopView& v) { return at(v, 0, 0) == kRed || v.closed; }));
  EXPECT_FALSE(view.closed.has_value()) << *view.closed;
  EXPECT_GE(view.resizes, 2u);
  EXPECT_EQ(view.misfits, 0u);
  EXPECT_EQ(view.width, 24);
  EXPECT_EQ(view.height, 12);
  EXPECT_EQ(at(view, 23, 11), (Rgba{0, 255, 255, 255}));
  disconnect(reply.payload.s);
}

// A GUI busy elsewhere holds every frame it was given while the server
// keeps changing the screen: the frames handed over stop at a bound, the
// changes wait merged, and once the GUI lets go the next frames bring its
// picture up to date.
TEST(HostileServer, FramesTheGuiHoldsAreBoundedAndItsPictureCatchesUp) {
  constexpr uint16_t kScreenWidth = 512, kScreenHeight = 256, kBands = 8, kBandHeight = kScreenHeight / kBands;
  // One band each, a millisecond apart. A client slowed by a busy machine
  // merges more changes into each frame, so the server goes on changing the
  // screen until the GUI holds most of the bound, and then for as long
  // again, so that the bound is pushed against whatever the machine's pace.
  constexpr int kAtLeast = 3000, kAtMost = 60000;
  constexpr size_t kNearTheBound = size_t{24} << 20;
  auto colour = [](int update) { return Rgba{uint8_t(update), uint8_t(update >> 8), 7, 255}; };
  std::vector<uint8_t> handshake;
  text(handshake, "RFB 003.008\n");
  handshake.insert(handshake.end(), {1, 1});
  u32(handshake, 0);
  server_init(handshake, "busy", kScreenWidth, kScreenHeight);

  uint16_t port = 0;
  const int listener = listen_loopback(port, 1);
  std::atomic<int> near_the_bound_at{-1};  // the update the server sent when the GUI held that much
  std::atomic<int> updates{0};             // sent so far
  std::atomic<bool> sent_all{false};
  std::thread server([&] {
    int k = 0;
    serve_stream(listener, handshake, [&]() -> std::vector<uint8_t> {
      updates = k;  // every one before this went out
      if (k > 0) std::this_thread::sleep_for(1ms);
      int near = near_the_bound_at.load();
      if (k >= kAtMost || (k >= kAtLeast && near >= 0 && k >= 2 * near)) {
        sent_all = true;
        return {};
      }
      std::vector<uint8_t> update;
      update_header(update, 1);
      rect(update, 0, uint16_t(k % kBands * kBandHeight), kScreenWidth, kBandHeight, 0);
      update.resize(update.size() + size_t{kScreenWidth} * kBandHeight * 4);
      for (size_t at = update.size() - size_t{kScreenWidth} * kBandHeight * 4; at < update.size(); at += 4)
        std::memcpy(&update[at], colour(k).data(), 3);
      ++k;
      return update;
    });
    sent_all = true;  // also when the client went away first
  });

  Reply reply = connect_desktop({.port = port});
  ASSERT_EQ(reply.kind, 0) << reply.payload.s;
  DesktopView view(reply.payload.s);
  view.hold = true;
  auto held_bytes = [](const DesktopView& v) {
    size_t bytes = 0;
    for (const Value& frame : v.held) bytes += frame[5].bytes.size();
    return bytes;
  };
  view.until(
      [&](const DesktopView& v) {
        if (near_the_bound_at.load() < 0 && held_bytes(v) >= kNearTheBound) near_the_bound_at = updates.load();
        return sent_all.load();
      },
      180s);
  view.until([](const DesktopView&) { return false; }, 1s);  // what is still on its way
  const size_t held = held_bytes(view);
  const size_t picture = size_t{kScreenWidth} * kScreenHeight * 4;
  // The bound (32 MiB for a screen this small) and one tick's frames past it.
  EXPECT_LE(held, (size_t{32} << 20) + 2 * picture);
  EXPECT_GE(held, size_t{16} << 20) << "the server changed too little to test the bound";

  view.hold = false;
  view.held.clear();
  const int sent = updates.load();
  ASSERT_GE(sent, kBands);
  auto up_to_date = [&](const DesktopView& v) {
    for (int band = 0; band < kBands; ++band) {
      // The last update sent for this band.
      int last = sent - 1 - (sent - 1 - band) % kBands;
      if (at(v, 0, band * kBandHeight) != colour(last) || at(v, kScreenWidth - 1, (band + 1) * kBandHeight - 1) != colour(last))
        return false;
    }
    return true;
  };
  EXPECT_TRUE(view.until(up_to_date, 30s));
  disconnect(reply.payload.s);
  server.join();
  ::close(listener);
}

// A server whose updates are always waiting in the socket, however fast the
// client reads: each read finds whole updates, so the reader has the next
// update done while our request for it is still going out. The GUI must
// still get frames at every tick, not only the one it asked for on
// subscribing.
TEST(HostileServer, UpdatesAlwaysWaitingInTheSocketStillReachTheGui) {
  // A run of updates of the whole screen, sent again and again until the
  // test ends: each read of the client takes in over a hundred of them.
  std::vector<uint8_t> run;
  for (int k = 0; k < 256; ++k) {
    update_header(run, 1);
    rect(run, 0, 0, kWidth, kHeight, 0);
    for (int p = 0; p < kWidth * kHeight; ++p) pixel(run, uint8_t(k), 0, 0);
  }
  uint16_t port = 0;
  const int listener = listen_loopback(port, 1);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    serve_stream(listener, session_script({}), [&] { return stop ? std::vector<uint8_t>{} : run; });
  });

  Reply reply = connect_desktop({.port = port});
  ASSERT_EQ(reply.kind, 0) << reply.payload.s;
  DesktopView view(reply.payload.s);
  // The whole picture asked for on subscribing, and then frames of the
  // changing screen, tick after tick.
  EXPECT_TRUE(view.until([](const DesktopView& v) { return v.frames >= 3 || v.closed; }, 60s)) << view.frames;
  EXPECT_FALSE(view.closed.has_value()) << *view.closed;
  stop = true;
  disconnect(reply.payload.s);
  server.join();
  ::close(listener);
}

TEST(HostileServer, MessagesThatEndTheSession) {
  struct Case {
    const char* name;
    std::vector<uint8_t> messages;
    std::string reason;
  };
  auto one_rect = [](uint16_t width, uint16_t height, int32_t encoding, std::vector<uint8_t> body = {}) {
    std::vector<uint8_t> m;
    update_header(m, 1);
    rect(m, 0, 0, width, height, encoding);
    m.insert(m.end(), body.begin(), body.end());
    return m;
  };
  auto zrle_length = [](uint32_t length) {
    std::vector<uint8_t> body;
    u32(body, length);
    return body;
  };
  const std::string screen = "32\u00d716 screen";
  // A 4x4 ZRLE rectangle decodes to at most 446 bytes; its compressed data
  // may take 446 + 4 + 1024.
  for (const Case& c : std::vector<Case>{
           {"desktop size 0x600", one_rect(0, 600, -223),
            "[protocol] the remote computer reported an unusable screen size 0\u00d7600"},
           {"desktop size too large", one_rect(65535, 65535, -223),
            "[protocol] the remote screen is too large (65535\u00d765535); Korvane shows desktops up to 8192 pixels "
            "a side and 35 million pixels in all \u2014 lower its resolution"},
           {"huge Raw", one_rect(65535, 65535, 0),
            "[protocol] the VNC server sent a 65535\u00d765535 picture for a " + screen},
           {"wide Hextile", one_rect(kWidth + 1, 1, 5),
            "[protocol] the VNC server sent a 33\u00d71 picture for a " + screen},
           {"tall ZRLE", one_rect(1, kHeight + 1, 16),
            "[protocol] the VNC server sent a 1\u00d717 picture for a " + screen},
           {"ZRLE input just over its bound", one_rect(4, 4, 16, zrle_length(446 + 4 + 1024 + 1)),
            "[protocol] ZRLE rectangle too large"},
           {"ZRLE input of 4 GiB", one_rect(4, 4, 16, zrle_length(0xFFFFFFFF)), "[protocol] ZRLE rectangle too large"},
           {"encoding not offered", one_rect(1, 1, 7),
            "[protocol] the VNC server used an encoding it was not offered (7)"},
           {"unknown message", {200}, "[protocol] unexpected message 200 from the VNC server"},
       }) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(session_script(c.messages));
    Reply reply = connect_desktop({.port = server.port()});
    ASSERT_EQ(reply.kind, 0) << reply.payload.s;
    DesktopView view(reply.payload.s);
    EXPECT_TRUE(view.until([](const DesktopView& v) { return v.closed.has_value(); }));
    EXPECT_EQ(view.closed.value_or("?"), c.reason);
    disconnect(reply.payload.s);
  }
}

size_t session_threads() { return threads_named("vnc-session"); }

// A session runs on a thread of its own: however it ends, closed by the GUI
// or by what the server sent, the thread ends and takes every descriptor
// of the session with it.
TEST(Sessions, EndedSessionsLeaveNoThreadOrDescriptor) {
  std::vector<uint8_t> picture;
  update_header(picture, 1);
  rect(picture, 0, 0, kWidth, kHeight, 0);
  for (int p = 0; p < kWidth * kHeight; ++p) pixel(picture, 0, 0, 255);
  auto cycle = [&](bool server_ends) {
    std::vector<uint8_t> messages = picture;
    if (server_ends) messages.push_back(200);  // an unknown message
    ScriptedServer server(session_script(messages));
    Reply reply = connect_desktop({.port = server.port()});
    ASSERT_EQ(reply.kind, 0) << reply.payload.s;
    {
      DesktopView view(reply.payload.s);
      if (server_ends) {
        EXPECT_TRUE(view.until([](const DesktopView& v) { return v.closed.has_value(); }));
      } else {
        EXPECT_TRUE(view.until([](const DesktopView& v) { return at(v, 0, 0) == kBlue; }));
      }
    }
    disconnect(reply.payload.s);
    EXPECT_TRUE(test_support::wait_until([&] { return server.client_closed(); }, 10s));
  };
  // The runtime's own descriptors are open once a session has run.
  ASSERT_NO_FATAL_FAILURE(cycle(false));
  ASSERT_TRUE(test_support::wait_until([] { return session_threads() == 0; }, 10s));
  const size_t before = open_descriptors();
  for (int k = 0; k < 3; ++k) {
    ASSERT_NO_FATAL_FAILURE(cycle(false));
    ASSERT_NO_FATAL_FAILURE(cycle(true));
  }
  EXPECT_TRUE(test_support::wait_until([] { return session_threads() == 0; }, 10s)) << session_threads();
  EXPECT_TRUE(test_support::wait_until([&] { return open_descriptors() <= before; }, 10s))
      << open_descriptors() << " descriptors, " << before << " before";
}

}  // namespace
}  // namespace korvane::test
