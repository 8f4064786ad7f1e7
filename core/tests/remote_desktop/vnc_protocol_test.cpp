// The parts of the VNC client that need no server: version and security
// choice, input translation, and ZRLE's tiles and shared zlib stream.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "remote_desktop/vnc/input.h"
#include "remote_desktop/vnc/security.h"
#include "remote_desktop/vnc/zrle.h"

namespace korvane::remote_desktop::vnc {
namespace {

std::vector<uint8_t> bytes_of(const Bytes& b) { return {b.begin(), b.end()}; }

TEST(Version, PickedFromTheServersText) {
  struct Case {
    std::string text;
    int index;  // -1: fails
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"RFB 003.008\n", 2, ""},
           {"RFB 003.889\n", 2, ""},
           {"RFB 003.007\n", 1, ""},
           {"RFB 003.005\n", 0, ""},
           {"RFB 004.001\n", -1, "[protocol] unsupported VNC protocol version 4.1"},
           {"SSH-2.0-xx\r\n", -1, "[protocol] the server on that port does not speak VNC"},
           {"RFB 003,008\n", -1, "[protocol] the server on that port does not speak VNC"},
       }) {
    std::array<uint8_t, 12> text;
    std::copy(c.text.begin(), c.text.end(), text.begin());
    auto version = read_version(text);
    if (c.index < 0) {
      EXPECT_EQ(version.ok() ? "" : version.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(version.ok()) << c.text;
      EXPECT_EQ(version->index, c.index) << c.text;
    }
  }
}

TEST(Security, ChoiceByCredentials) {
  const std::string password_required = "[password-required] this VNC server asks for a password";
  const std::string user_required = "[user-required] this Mac asks for its user name and password";
  struct Case {
    std::vector<uint8_t> offered;
    bool user, password;
    int chosen;  // -1: error
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{2, 30}, true, true, 30, ""},
           {{2, 30}, false, true, 2, ""},
           {{2, 30}, true, false, -1, password_required},
           {{30}, false, true, -1, user_required},
           {{1, 2}, true, true, 1, ""},
           {{16}, false, true, 16, ""},
           {{16}, false, false, -1, password_required},
           {{18, 19}, true, true, -1,
            "[protocol] the VNC server only offers sign-in methods this app does not support (TLS, VeNCrypt) \u2014 "
            "allow plain VNC password authentication on the server"},
           {{5, 13, 35, 99}, false, false, -1,
            "[protocol] the VNC server only offers sign-in methods this app does not support (RealVNC RA2, Unix "
            "login, Apple Remote Desktop, type 99) \u2014 allow plain VNC password authentication on the server"},
       }) {
    auto choice = choose_security(c.offered, c.user, c.password);
    if (c.chosen < 0) {
      EXPECT_EQ(choice.ok() ? "" : choice.error(), c.error);
    } else {
      ASSERT_TRUE(choice.ok()) << choice.error();
      EXPECT_EQ(*choice, c.chosen);
    }
  }
}

TEST(Security, MacSignInAnswerHasTheKeyLength) {
  // A small prime keeps the test fast; the answer is padded to its length.
  const std::vector<uint8_t> generator = {0, 2}, prime = {0, 0, 0, 0xFB}, server_key = {0, 0, 0, 7};
  auto answer = ard_answer(generator, prime, server_key, "user", "pass");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->credentials.size(), 128u);
  EXPECT_EQ(answer->public_key.size(), 4u);
  EXPECT_EQ(ard_answer(generator, std::vector<uint8_t>{2}, server_key, "u", "p").error(),
            "[protocol] the Mac sent an invalid sign-in key");
  EXPECT_EQ(ard_answer(generator, prime, server_key, std::string(64, 'u'), "p").error(),
            "[auth] the user name or password is too long for this Mac");
}

TEST(Keys, KeysymsByUsageCharacterAndFallback) {
  struct Case {
    uint32_t code, ch;
    std::optional<uint32_t> keysym;
  };
  for (const Case& c : std::vector<Case>{
           {40, 13, 0xff0d},                  // Enter: the special table first
           {0x70000 | 58, 0, 0xffbe},         // F1 with usage page 7
           {6, 3, 0x63},                      // Ctrl+C: control character, fallback "c"
           {4, 0x41, 0x41},                   // Shift+A
           {0, 0x20AC, 0x1000000 + 0x20AC},   // the euro sign, no key code
           {0, 0xE9, 0xE9},                   // Latin-1
           {0x80000 | 4, 0, std::nullopt},    // another usage page
           {0, 5, std::nullopt},
       }) {
    EXPECT_EQ(keysym_for(c.code, c.ch), c.keysym) << c.code << "/" << c.ch;
  }
}

TEST(Keys, ReleaseSendsThePressedKeysym) {
  HeldKeys held;
  Bytes out;
  translate(out, KeyCommand{4, 0x41, true}, held);
  translate(out, KeyCommand{4, 0x61, false}, held);
  EXPECT_EQ(bytes_of(out), (std::vector<uint8_t>{4, 1, 0, 0, 0, 0, 0, 0x41, 4, 0, 0, 0, 0, 0, 0, 0x41}));
  EXPECT_TRUE(held.empty());

  Bytes releases;
  translate(out, KeyCommand{225, 0, true}, held);
  release_all(releases, held);
  EXPECT_EQ(bytes_of(releases), (std::vector<uint8_t>{4, 0, 0, 0, 0, 0, 0xff, 0xe1}));
}

TEST(Pointer, ButtonsAndWheel) {
  auto masks = [](const PointerCommand& command) {
    Bytes out;
    translate(out, command);
    std::vector<uint8_t> result;
    for (size_t i = 0; i < out.size(); i += 6) result.push_back(out[i + 1]);
    return result;
  };
  EXPECT_EQ(masks({10, 20, 0b101, 0, 0}), (std::vector<uint8_t>{0b011}));  // left and middle
  EXPECT_EQ(masks({0, 0, 1 | 2, 0, 0}), (std::vector<uint8_t>{0b101}));   // left and right
  EXPECT_EQ(masks({0, 0, 8, 0, 0}), (std::vector<uint8_t>{0x80}));        // back
  EXPECT_EQ(masks({0, 0, 16, 0, 0}), (std::vector<uint8_t>{0}));          // forward: no button
  EXPECT_EQ(masks({0, 0, 0, 0, -3}), (std::vector<uint8_t>{0, 8, 0, 8, 0, 8, 0}));
  EXPECT_EQ(masks({0, 0, 0, 0, 25}).size(), 21u);  // ten steps at most
  EXPECT_EQ(masks({0, 0, 1, 1, 1}), (std::vector<uint8_t>{1, 1 | 16, 1, 1 | 64, 1}));  // vertical first

  Bytes out;
  translate(out, PointerCommand{0x1234, 0x0506, 0, 0, 0});
  EXPECT_EQ(bytes_of(out), (std::vector<uint8_t>{5, 0, 0x12, 0x34, 0x05, 0x06}));
}

TEST(Clipboard, CrLfAndLatin1) {
  Bytes out;
  client_cut_text(out, "a\r\nb\u20ac\u00e9");
  EXPECT_EQ(bytes_of(out), (std::vector<uint8_t>{6, 0, 0, 0, 0, 0, 0, 5, 'a', '\n', 'b', '?', 0xE9}));
  EXPECT_EQ(latin1_to_string("\xE9t\xE9"), "\u00e9t\u00e9");
}

// ---- ZRLE ----

// A zlib stream the way a server keeps one: each rectangle's data ends with
// a sync flush.
class Deflater {
 public:
  Deflater() { deflateInit(&z_, 6); }
  ~Deflater() { deflateEnd(&z_); }
  std::vector<uint8_t> next(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out(data.size() + 1024);
    z_.next_in = const_cast<Bytef*>(data.data());
    z_.avail_in = static_cast<uInt>(data.size());
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    deflate(&z_, Z_SYNC_FLUSH);
    out.resize(out.size() - z_.avail_out);
    return out;
  }

 private:
  z_stream z_{};
};

std::vector<uint8_t> pixel_at(const Bytes& pixels, int width, int x, int y) {
  const uint8_t* p = pixels.data() + (size_t(y) * width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(Zrle, TilesOfEveryKind) {
  // A 70x2 rectangle: two tiles, 64x2 and 6x2.
  std::vector<uint8_t> data = {
      // tile 1: palette RLE of two colours; a run of 1 + 255 + 255 + 3 covers
      // more than the tile's 128 pixels and is cut to it
      130, 10, 20, 30, 40, 50, 60, 0x80, 255, 255, 3,
      // tile 2: packed palette of two colours, 1 bit an index, rows on byte boundaries
      2, 1, 1, 1, 9, 9, 9, 0b10100000, 0b01000000};
  Bytes pixels;
  ASSERT_TRUE(decode_zrle_tiles(data, 70, 2, pixels).ok());
  EXPECT_EQ(pixel_at(pixels, 70, 0, 0), (std::vector<uint8_t>{10, 20, 30, 255}));
  EXPECT_EQ(pixel_at(pixels, 70, 63, 1), (std::vector<uint8_t>{10, 20, 30, 255}));
  EXPECT_EQ(pixel_at(pixels, 70, 64, 0), (std::vector<uint8_t>{9, 9, 9, 255}));
  EXPECT_EQ(pixel_at(pixels, 70, 65, 0), (std::vector<uint8_t>{1, 1, 1, 255}));
  EXPECT_EQ(pixel_at(pixels, 70, 65, 1), (std::vector<uint8_t>{9, 9, 9, 255}));
}

TEST(Zrle, HostileTiles) {
  Bytes pixels;
  struct Case {
    std::vector<uint8_t> data;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{129}, "[protocol] unknown ZRLE tile type 129"},
           {{17}, "[protocol] unknown ZRLE tile type 17"},
           {{1, 5, 5}, "[protocol] truncated ZRLE data from the VNC server"},
           {{130, 1, 2, 3, 4, 5, 6, 0x02}, "[protocol] truncated ZRLE data from the VNC server"},  // index 2 of 2
           {{3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 0xFF, 0xFF}, "[protocol] truncated ZRLE data from the VNC server"},
           {{128, 1, 2, 3, 255, 255}, "[protocol] truncated ZRLE data from the VNC server"},  // run never ends
       }) {
    auto decoded = decode_zrle_tiles(c.data, 4, 2, pixels);
    EXPECT_EQ(decoded.ok() ? "" : decoded.error(), c.error);
  }
}

TEST(Zrle, RectanglesShareOneZlibStream) {
  Deflater server;
  Inflater client;
  std::vector<uint8_t> solid_red = {1, 255, 0, 0}, solid_blue = {1, 0, 0, 255};
  for (const auto& tile : {solid_red, solid_blue, solid_blue}) {
    auto compressed = server.next(tile);
    client.begin(zrle_max_len(8, 8));
    // Fed in two pieces, as it may arrive.
    ASSERT_TRUE(client.feed(std::span(compressed).first(compressed.size() / 2)).ok());
    ASSERT_TRUE(client.feed(std::span(compressed).subspan(compressed.size() / 2)).ok());
    Bytes pixels;
    ASSERT_TRUE(decode_zrle_tiles(client.output(), 8, 8, pixels).ok());
    EXPECT_EQ(pixel_at(pixels, 8, 7, 7), (std::vector<uint8_t>{tile[1], tile[2], tile[3], 255}));
  }
}

TEST(Zrle, OutputBeyondTheRectanglesBoundIsRefused) {
  Deflater server;
  Inflater client;
  auto compressed = server.next(std::vector<uint8_t>(100000, 0));  // far more than a 4x4 rectangle takes
  client.begin(zrle_max_len(4, 4));
  EXPECT_EQ(client.feed(compressed).error(), "[protocol] ZRLE rectangle too large");

  Inflater fresh;
  fresh.begin(100);
  const std::vector<uint8_t> garbage = {0x78, 0x9c, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(fresh.feed(garbage).error(), "[protocol] corrupt ZRLE data from the VNC server");
}

}  // namespace
}  // namespace korvane::remote_desktop::vnc
