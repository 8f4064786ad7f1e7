// The protocol-neutral layer of remote desktops: dirty rectangles, size
// limits, error explanation, frames cut for the GUI, the connect's settings
// and the gateway URL; and the session calls through the real exports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/message.h"
#include "models.h"
#include "remote_desktop/connect.h"
#include "remote_desktop/dirty_rects.h"
#include "remote_desktop/session.h"
#include "remote_desktop/transport.h"
#include "support/fake_gui.h"
#include "support/loopback.h"
#include "util/kept_blocks.h"

namespace korvane::remote_desktop {
namespace {

using korvane::test::call;
using korvane::test::wire_text;

// Rectangles are x, y, width, height: {0,0,10,10} ends at x = 10, where {10,0,5,5} starts, so the
// two merge into their bounding box {0,0,15,10}.
TEST(DirtyRects, MergesTouchingAndOverlapping) {
  DirtyRects dirty;
  dirty.add({0, 0, 10, 10});
  dirty.add({10, 0, 5, 5});  // shares an edge
  ASSERT_EQ(dirty.rects(), (std::vector<Rect>{{0, 0, 15, 10}}));

  // Zero width: the list is left as it was.
  dirty.add({100, 100, 0, 7});  // empty: ignored
  dirty.add({30, 30, 5, 5});
  dirty.add({50, 50, 5, 5});
  // The spans 30..35 and 50..55 touch neither each other nor the first rectangle, so three stay
  // apart.
  EXPECT_EQ(dirty.rects().size(), 3u);
  // Bridging the last two: the grown rectangle reaches the other one too.
  dirty.add({35, 35, 15, 15});
  // {35,35,15,15} spans 35..50 and touches both; merging with one grows it to reach the other,
  // giving 30..55 on each axis, that is {30,30,25,25}.
  EXPECT_EQ(dirty.rects(), (std::vector<Rect>{{0, 0, 15, 10}, {30, 30, 25, 25}}));
}

// Rectangle i sits at (i*20, i*3), the last at (240,36) ending at (245,41), so a single bounding
// box {0,0,245,41} is all that is left of thirteen disjoint ones.
TEST(DirtyRects, ThirteenDisjointCollapseIntoOne) {
  DirtyRects dirty;
  for (uint16_t i = 0; i < 13; ++i) dirty.add({static_cast<uint16_t>(i * 20), static_cast<uint16_t>(i * 3), 5, 5});
  EXPECT_EQ(dirty.rects(), (std::vector<Rect>{{0, 0, 245, 41}}));
}

TEST(DirtyRects, InclusiveEdges) {
  struct Case {
    uint16_t left, top, right, bottom;
    Rect expected;
  };
  // Edges are inclusive, so right 9 means width 10; right below left gives a single pixel at left,
  // top; right 65535 plus one would wrap to 0 in 16 bits, and the width stays 65535.
  for (const Case& c : std::vector<Case>{{0, 0, 9, 9, {0, 0, 10, 10}},
                                         {5, 5, 4, 4, {5, 5, 1, 1}},  // reversed edges: one pixel
                                         {0, 0, 65535, 0, {0, 0, 65535, 1}}}) {  // wraps to 0, kept at 65535
    DirtyRects dirty;
    dirty.add_inclusive(c.left, c.top, c.right, c.bottom);
    EXPECT_EQ(dirty.rects(), std::vector<Rect>{c.expected}) << c.left << "," << c.right;
  }
}

TEST(ScreenSize, ChecksAndClamps) {
  // At width 8192, 4320 rows are accepted; one row more breaks the pixel total though both sides
  // are within 8192.
  EXPECT_TRUE(check_screen_size(8192, 4320).ok());
  EXPECT_EQ(check_screen_size(8192, 4321).error(),
            "[protocol] the remote screen is too large (8192\u00d74321); Korvane shows desktops up to 8192 pixels a "
            "side and 35 million pixels in all \u2014 lower its resolution");
  EXPECT_EQ(check_screen_size(0, 600).error(),
            "[protocol] the remote computer reported an unusable screen size 0\u00d7600");
  // A side over 8192 fails even with a tiny area.
  EXPECT_FALSE(check_screen_size(8193, 10).ok());

  // Each side is capped at 8192, then the height is cut to what the pixel total allows at that
  // width; a zero width is kept as zero.
  EXPECT_EQ(clamp_desktop_size(9000, 9000), (std::pair<uint16_t, uint16_t>{8192, 4320}));
  EXPECT_EQ(clamp_desktop_size(0, 9000), (std::pair<uint16_t, uint16_t>{0, 8192}));
  EXPECT_EQ(clamp_desktop_size(1920, 1080), (std::pair<uint16_t, uint16_t>{1920, 1080}));
}

TEST(Shared, GatewayNoteReplacesAllButSignInErrors) {
  Shared shared(Protocol::Vnc, true);
  // Before set_gateway_note, explain_error passes any message through unchanged.
  EXPECT_EQ(shared.explain_error("[unreachable] x"), "[unreachable] x");  // no note yet
  shared.set_gateway_note("connector offline");
  // Sign-in and certificate classes keep their own text, so the user still sees why the sign-in
  // failed.
  for (const char* kept : {"[auth] no", "[auth-mac] no", "[password-required] no", "[user-required] no",
                           "[cert-changed] ab12"})
    EXPECT_EQ(shared.explain_error(kept), kept);
  // Every other error, even unclassified text, becomes the gateway note.
  for (const char* replaced : {"[unreachable] x", "[protocol] y", "the VNC server closed the connection"})
    EXPECT_EQ(shared.explain_error(replaced), "[gateway] connector offline");
}

TEST(Shared, FirstCloseWinsAndDeadSinkIsDropped) {
  Shared shared(Protocol::Rdp, false);
  std::vector<Event> seen;
  bool alive = true;
  shared.set_sink([&](Event e) {
    seen.push_back(std::move(e));
    return alive;
  });
  // Only the first close reaches the sink and the snapshot; the second is dropped.
  shared.close("first");
  shared.close("second");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<ClosedEvent>(seen[0]).reason, "first");
  EXPECT_EQ(shared.snapshot().message, "first");
  EXPECT_EQ(shared.snapshot().state, State::Closed);

  // A sink that returns false is removed, yet the snapshot still records the clipboard it was
  // handed.
  alive = false;
  shared.clipboard_received("text");  // the sink reports its stream gone
  EXPECT_FALSE(shared.has_sink());
  EXPECT_EQ(shared.snapshot().clipboard, "text");
}

TEST(Shared, RectanglesAreClippedOrSkippedAndComeOutRedFirst) {
  Shared shared(Protocol::Vnc, false);
  std::vector<FrameEvent> frames;
  shared.set_sink([&](Event e) {
    if (auto* f = std::get_if<FrameEvent>(&e)) frames.push_back(std::move(*f));
    return true;
  });
  // A 4x2 picture whose pixels count up; alpha bytes zero.
  std::vector<uint8_t> picture(4 * 2 * 4);
  // Four bytes a pixel: byte i holds i, and every fourth byte (alpha) is 0, so output alpha shows
  // whether it was set.
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = (i % 4 == 3) ? 0 : static_cast<uint8_t>(i);
  DirtyRects dirty;
  // Clipped to x 2..3 on row 1; pixel (2,1) starts at byte (1*4+2)*4 = 24, giving 24,25,26 with
  // alpha forced to 255, then 28,29,30.
  dirty.add({2, 1, 10, 10});   // reaches past: clipped to 2x1
  shared.emit_rects(dirty, picture, 4, 2);
  // x = 4 is past the 4-pixel width: no frame, but emit_rects still empties the set.
  dirty.add({4, 0, 1, 1});     // starts outside: skipped
  shared.emit_rects(dirty, picture, 4, 2);
  EXPECT_TRUE(dirty.empty());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].rect, (Rect{2, 1, 2, 1}));
  EXPECT_EQ(std::vector<uint8_t>(frames[0].pixels.begin(), frames[0].pixels.end()),
            (std::vector<uint8_t>{24, 25, 26, 255, 28, 29, 30, 255}));

  // A picture kept blue first goes out red first, whole or in rectangles.
  frames.clear();
  dirty.add({1, 0, 2, 2});
  // Blue-first input swaps bytes 0 and 2: pixel (1,0) at byte 4 holds 4,5,6 and comes out
  // 6,5,4,255; row 1 starts at byte 16, so (1,1) gives 22,21,20.
  shared.emit_rects(dirty, picture, 4, 2, PixelOrder::Bgra);
  shared.emit_full_frame(picture, 4, 2, PixelOrder::Bgra);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].rect, (Rect{1, 0, 2, 2}));
  EXPECT_EQ(std::vector<uint8_t>(frames[0].pixels.begin(), frames[0].pixels.end()),
            (std::vector<uint8_t>{6, 5, 4, 255, 10, 9, 8, 255, 22, 21, 20, 255, 26, 25, 24, 255}));
  EXPECT_EQ(frames[1].rect, (Rect{0, 0, 4, 2}));
  // The expected whole frame is built by the same swap, pixel by pixel, with alpha 255.
  std::vector<uint8_t> whole;
  for (size_t i = 0; i < picture.size(); i += 4)
    whole.insert(whole.end(), {picture[i + 2], picture[i + 1], picture[i], 255});
  EXPECT_EQ(std::vector<uint8_t>(frames[1].pixels.begin(), frames[1].pixels.end()), whole);
}

// A frame handed to the GUI, whose runtime lets go of it at once (through
// the release function it is handed with).
void gui_releases(Bytes frame) {
  auto& gui = test::FakeGui::instance();
  const DartPort port = gui.open_port();
  // Posting and then draining the port makes the release happen before this returns; the ASSERT
  // leaves the function early if the post fails.
  ASSERT_TRUE(bridge::post(port, bridge::make_bytes(std::move(frame))));
  gui.drain(port);
  gui.close_port(port);
}

// Frames the GUI lets go of are kept, a few and only while a session lives,
// and the next frame of the size is cut into one of them instead of a fresh
// block.
TEST(KeptBlocks, FramesGoIntoBlocksTheGuiGaveBack) {
  // 1024 × 512 × 4 bytes = 2,097,152 bytes a frame.
  constexpr uint16_t kWide = 1024, kHigh = 512;  // 2 MiB frames
  const std::vector<uint8_t> picture(size_t{kWide} * kHigh * 4, 7);
  const Rect all{0, 0, kWide, kHigh};
  auto cut = [&] { return crop_rect(picture, size_t{kWide} * 4, all); };
  {
    // No session: a block given back is freed.
    Bytes frame = cut();
    gui_releases(std::move(frame));
    // No Shared exists, so nothing is kept.
    EXPECT_EQ(kept_blocks::kept(), 0u);
  }
  {
    Shared session(Protocol::Rdp, false);
    Bytes first = cut();
    // The address is kept to show that the next cut of this size reuses the same block.
    uint8_t* const block = first.data();
    gui_releases(std::move(first));
    EXPECT_EQ(kept_blocks::kept(), 1u);
    Bytes again = cut();
    EXPECT_EQ(again.data(), block);
    EXPECT_EQ(again.size(), size_t{kWide} * kHigh * 4);
    // The picture is all 7s, so 255 in each fourth byte shows the reused block was filled afresh
    // with alpha set.
    EXPECT_EQ(std::vector<uint8_t>(again.end() - 8, again.end()), (std::vector<uint8_t>{7, 7, 7, 255, 7, 7, 7, 255}));
    // Taking a kept block removes it from the store.
    EXPECT_EQ(kept_blocks::kept(), 0u);
    // A much smaller frame does not take a kept block; small blocks are not kept.
    gui_releases(std::move(again));
    // Half the size, 1 MiB, is cut into a fresh block and leaves the 2 MiB one kept.
    Bytes small = crop_rect(picture, size_t{kWide} * 4, Rect{0, 0, kWide, kHigh / 2});
    EXPECT_NE(small.data(), block);
    EXPECT_EQ(kept_blocks::kept(), 1u);
    // 16 × 16 × 4 = 1024 bytes: released, but not kept.
    Bytes tiny = crop_rect(picture, size_t{kWide} * 4, Rect{0, 0, 16, 16});
    gui_releases(std::move(tiny));
    EXPECT_EQ(kept_blocks::kept(), 1u);
    // At most two are kept.
    std::vector<Bytes> held;
    // The first cut takes the kept block and the other two are fresh; of three given back only
    // kMaxKept stay.
    for (int i = 0; i < 3; ++i) held.push_back(cut());
    for (Bytes& frame : held) gui_releases(std::move(frame));
    EXPECT_EQ(kept_blocks::kept(), kept_blocks::kMaxKept);
    {
      // This session ends at once, but the outer one still lives, so nothing is freed.
      Shared second(Protocol::Vnc, false);
    }
    EXPECT_EQ(kept_blocks::kept(), kept_blocks::kMaxKept);  // one session still lives
  }
  // The last session ended: nothing is kept.
  EXPECT_EQ(kept_blocks::kept(), 0u);
}

TEST(SessionConfig, ProtocolPortAndGateway) {
  FfiRemoteDesktopConfig ffi;
  ffi.protocol = "  RDP ";
  // The protocol is trimmed and matched regardless of case; with no port given, RDP gets 3389 and
  // VNC 5900.
  auto config = session_config(ffi);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->protocol, Protocol::Rdp);
  EXPECT_EQ(config->port, 3389);

  ffi.protocol = "vnc";
  EXPECT_EQ(session_config(ffi)->port, 5900);
  ffi.port = 5901;
  EXPECT_EQ(session_config(ffi)->port, 5901);

  ffi.protocol = " rdp2";
  // The error quotes the protocol as given, untrimmed.
  EXPECT_EQ(session_config(ffi).error(), "[protocol] unknown remote desktop protocol \" rdp2\"");

  ffi.protocol = "vnc";
  ffi.gateway_url = "wss://gw.example";
  ffi.connector_id = "c1";
  // Without a token the host is not reached directly behind the user's back.
  EXPECT_EQ(session_config(ffi).error(), "[gateway] not signed in to the gateway \u2014 sign in again");
  ffi.gateway_token = "";
  // An empty token counts as set, so unset and empty differ here.
  ASSERT_TRUE(session_config(ffi)->gateway.has_value());  // an empty token is allowed
  ffi.connector_id = "";
  // With no connector, no gateway is used even with a URL.
  EXPECT_FALSE(session_config(ffi)->gateway.has_value());
}

TEST(GatewayUrl, PathQueryAndSchemes) {
  Gateway gateway{" wss://gw.example:8443/base// ", "t", " agent 7 "};
  // The base is trimmed and its trailing slashes dropped before /remote/ws is added; query values
  // are trimmed and encoded, the space in the agent as "+", the "&" and "=" in the host as %26 and
  // %3D.
  auto url = transport::gateway_url(gateway, " host&name=x ", 5900, "vnc");
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(url->buffer(),
            "wss://gw.example:8443/base/remote/ws?agent_id=agent+7&host=host%26name%3Dx&port=5900&protocol=vnc&mode=raw");

  struct Case {
    std::string base;
    std::string error;  // empty: accepted
  };
  for (const Case& c : std::vector<Case>{
           {"ws://localhost:8080", ""},
           {"ws://127.0.0.1", ""},
           {"ws://[::1]:9", ""},
           {"ws://10.0.0.5", "[gateway] refusing an unencrypted connection to the server"},
           {"http://localhost", "[gateway] refusing an unencrypted connection to the server"},
           {"not a url", "[gateway] bad server address"},
       }) {
    auto result = transport::gateway_url(Gateway{c.base, "", "c"}, "h", 1, "rdp");
    EXPECT_EQ(result.ok() ? "" : result.error(), c.error) << c.base;
  }
  // A blank connector is an error of its own.
  EXPECT_EQ(transport::gateway_url(Gateway{"wss://gw", "", "   "}, "h", 1, "rdp").error(),
            "[gateway] no Connector chosen for this host");
}

TEST(GatewayTexts, RefusalsAndToken) {
  // A 401 always maps to a sign-in-again message; a 403 with text uses that text, trimmed; a blank
  // one falls back to the status code.
  EXPECT_TRUE(transport::refusal_text(401, "whatever").starts_with("[gateway] "));
  EXPECT_NE(transport::refusal_text(401, "whatever").find("sign in again"), std::string::npos);
  EXPECT_EQ(transport::refusal_text(403, "  Connector is offline.\n"), "[gateway] Connector is offline.");
  EXPECT_EQ(transport::refusal_text(403, " "), "[gateway] the server refused the connection (HTTP 403)");
  // A whole error page does not become the user's message.
  std::string page(100000, 'x');
  // A 100,000-character page is cut to under 400 characters.
  EXPECT_LT(transport::refusal_text(502, page).size(), 400u);

  // The header always starts "korvane-jwt, " followed by the trimmed token; a token holding CR or
  // LF gives no header at all.
  EXPECT_EQ(transport::subprotocol_header(""), "korvane-jwt, ");
  EXPECT_EQ(transport::subprotocol_header(" abc.def "), "korvane-jwt, abc.def");
  EXPECT_FALSE(transport::subprotocol_header("abc\r\nX-Evil: 1").has_value());
}

// ---- through the exports ----

wire_cst_ffi_remote_desktop_config* wire_config(const std::string& protocol, const std::string& host, uint16_t port) {
  // Credentials are left empty: these cases fail before any sign-in.
  auto* config = wire_korvane_cst_new_box_autoadd_ffi_remote_desktop_config();
  config->protocol = wire_text(protocol);
  config->host = wire_text(host);
  config->port = port;
  config->username = wire_text("");
  config->password = wire_text("");
  config->domain = wire_text("");
  return config;
}

TEST(Exports, ConnectFailuresCarryTheirClass) {
  // A free port with nothing listening, so the connect is refused and classed unreachable.
  uint16_t closed = test::free_loopback_port();
  struct Case {
    std::string protocol, host;
    uint16_t port;
    std::string error;
  };
  // Brackets round an IPv4 host are stripped in the message; a host that is blank or brackets only
  // has no address.
  for (const Case& c : std::vector<Case>{
           {"vnc", "127.0.0.1", closed,
            "[unreachable] nothing answers on 127.0.0.1:" + std::to_string(closed) +
                " \u2014 is the remote desktop service running and the port open?"},
           {"vnc", "[127.0.0.1]", closed,
            "[unreachable] nothing answers on 127.0.0.1:" + std::to_string(closed) +
                " \u2014 is the remote desktop service running and the port open?"},
           {"vnc", " [[]] ", 1, "[protocol] no address set for this host"},
           {"vnc", "   ", 1, "[protocol] no address set for this host"},
           {"telnet", "h", 1, "[protocol] unknown remote desktop protocol \"telnet\""},
       }) {
    auto reply = call([&](DartPort port) {
      wire_korvane_api_remote_desktop_connect(port, wire_config(c.protocol, c.host, c.port));
    });
    EXPECT_EQ(reply.kind, 1) << c.host;
    EXPECT_EQ(reply.payload.s, c.error);
  }
}

TEST(Exports, UnknownSessions) {
  // Well formed but never issued by a connect.
  const char* id = "00000000-0000-4000-8000-000000000000";
  auto expect_not_found = [](const test::Reply& reply) {
    EXPECT_EQ(reply.kind, 1);
    EXPECT_EQ(reply.payload.s, "remote desktop session not found");
  };
  expect_not_found(call([&](DartPort p) { wire_korvane_api_remote_desktop_status(p, wire_text(id)); }));
  expect_not_found(call([&](DartPort p) { wire_korvane_api_remote_desktop_key(p, wire_text(id), 4, 'a', true); }));
  expect_not_found(call([&](DartPort p) { wire_korvane_api_remote_desktop_pointer(p, wire_text(id), 1, 2, 0, 0, 65535); }));
  expect_not_found(call([&](DartPort p) { wire_korvane_api_remote_desktop_clipboard_get(p, wire_text(id)); }));
  expect_not_found(call([&](DartPort p) { wire_korvane_api_remote_desktop_frames(p, wire_text(id), wire_text("77")); }));
  // Disconnecting an unknown session succeeds with a null payload, unlike the other calls.
  auto disconnect = call([&](DartPort p) { wire_korvane_api_remote_desktop_disconnect(p, wire_text(id)); });
  EXPECT_EQ(disconnect.kind, 0);
  EXPECT_TRUE(disconnect.payload.is_null());
}

}  // namespace
}  // namespace korvane::remote_desktop
