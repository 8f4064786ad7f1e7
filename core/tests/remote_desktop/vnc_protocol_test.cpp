// The parts of the VNC client that need no server: version and security
// choice, input translation, ZRLE's tiles and shared zlib stream, and the
// reader's picture handed over to the session task.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "remote_desktop/vnc/framebuffer.h"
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
  Bytes pixels(70 * 2 * 4);
  ASSERT_TRUE(decode_zrle_tiles(data, 70, 2, pixels.data(), 70 * 4).ok());
  EXPECT_EQ(pixel_at(pixels, 70, 0, 0), (std::vector<uint8_t>{10, 20, 30, 255}));
  EXPECT_EQ(pixel_at(pixels, 70, 63, 1), (std::vector<uint8_t>{10, 20, 30, 255}));
  EXPECT_EQ(pixel_at(pixels, 70, 64, 0), (std::vector<uint8_t>{9, 9, 9, 255}));
  EXPECT_EQ(pixel_at(pixels, 70, 65, 0), (std::vector<uint8_t>{1, 1, 1, 255}));
  EXPECT_EQ(pixel_at(pixels, 70, 65, 1), (std::vector<uint8_t>{9, 9, 9, 255}));

  // The same tiles drawn in place at (3, 1) of an 80x4 picture: the same
  // pixels there, and nothing around them touched.
  Bytes picture(80 * 4 * 4);
  std::fill(picture.begin(), picture.end(), uint8_t{7});
  ASSERT_TRUE(decode_zrle_tiles(data, 70, 2, picture.data() + (80 + 3) * 4, 80 * 4).ok());
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 80; ++x) {
      const bool inside = x >= 3 && x < 73 && y >= 1 && y < 3;
      EXPECT_EQ(pixel_at(picture, 80, x, y),
                inside ? pixel_at(pixels, 70, x - 3, y - 1) : std::vector<uint8_t>(4, 7))
          << x << "," << y;
    }
}

TEST(Zrle, HostileTiles) {
  Bytes pixels(4 * 2 * 4);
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
    auto decoded = decode_zrle_tiles(c.data, 4, 2, pixels.data(), 4 * 4);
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
    Bytes pixels(8 * 8 * 4);
    ASSERT_TRUE(decode_zrle_tiles(client.output(), 8, 8, pixels.data(), 8 * 4).ok());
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

// ---- the reader's picture and the shared one ----

// Draws a rectangle of one colour through the reader's picture, every pixel
// of it, as a decoder does; false when it is not inside.
bool draw(BackPicture& back, Rect r, uint32_t colour) {
  uint8_t* origin = back.draw(r);
  if (origin == nullptr) return false;
  for (size_t row = 0; row < r.height; ++row)
    for (size_t col = 0; col < r.width; ++col) std::memcpy(origin + row * back.stride() + col * 4, &colour, 4);
  return true;
}

std::vector<uint8_t> shared_pixels(SharedFramebuffer& shared) {
  std::lock_guard lock(shared.mutex);
  return {shared.picture.pixels.begin(), shared.picture.pixels.end()};
}

// The picture as the server has it, each change applied at once.
struct Model {
  uint16_t width, height;
  std::vector<uint8_t> pixels;
  Model(uint16_t w, uint16_t h) : width(w), height(h), pixels(size_t{w} * h * 4, 0) {}
  uint8_t* at(int x, int y) { return pixels.data() + (size_t(y) * width + x) * 4; }
  void fill(Rect r, uint32_t colour) {
    for (int y = r.y; y < r.y + r.height; ++y)
      for (int x = r.x; x < r.x + r.width; ++x) std::memcpy(at(x, y), &colour, 4);
  }
  // As if through a buffer of its own.
  void copy(Rect d, int sx, int sy) {
    if (d.width == 0 || d.height == 0) return;
    std::vector<uint8_t> taken;
    for (int y = 0; y < d.height; ++y) taken.insert(taken.end(), at(sx, sy + y), at(sx, sy + y) + d.width * 4);
    for (int y = 0; y < d.height; ++y) std::memcpy(at(d.x, d.y + y), taken.data() + size_t(y) * d.width * 4, d.width * 4);
  }
  bool inside(Rect r) const { return r.x + r.width <= width && r.y + r.height <= height; }
};

// Random rectangles, copies, bursts of single pixels, whole-screen updates
// and new sizes, against the model: between swaps the shared picture stays
// what was handed over last, each swap brings exactly the model, and every
// pixel that changed lies in the rectangles marked dirty.
TEST(BackPicture, UpdatesReachTheSharedPictureWholeAndMarked) {
  std::mt19937 random(30);
  auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  SharedFramebuffer shared{{}, Framebuffer(40, 30)};
  BackPicture back(shared);
  Model model(40, 30);
  std::vector<uint8_t> shown = model.pixels;
  uint32_t colour = 0xFF000000u;
  for (int step = 0; step < 4000; ++step) {
    const int what = below(100);
    const auto w = model.width, h = model.height;
    if (what < 45) {
      // A rectangle, now and then the whole screen, some reaching outside.
      Rect r = below(8) == 0 ? Rect{0, 0, w, h}
                             : Rect{static_cast<uint16_t>(below(w)), static_cast<uint16_t>(below(h)),
                                    static_cast<uint16_t>(below(16)), static_cast<uint16_t>(below(12))};
      ++colour;
      const bool drawn = draw(back, r, colour);
      ASSERT_EQ(drawn, model.inside(r));
      if (drawn) model.fill(r, colour);
    } else if (what < 65) {
      const Rect d{static_cast<uint16_t>(below(w)), static_cast<uint16_t>(below(h)), static_cast<uint16_t>(below(w)),
                   static_cast<uint16_t>(below(h))};
      const auto sx = static_cast<uint16_t>(below(w)), sy = static_cast<uint16_t>(below(h));
      back.copy_rect(d, sx, sy);
      if (model.inside(d) && model.inside(Rect{sx, sy, d.width, d.height})) model.copy(d, sx, sy);
    } else if (what < 70) {
      // Scattered single pixels: the stale part of the reader's picture is
      // cut into many pieces.
      for (int k = 0; k < 20; ++k) {
        const Rect r{static_cast<uint16_t>(below(w)), static_cast<uint16_t>(below(h)), 1, 1};
        ASSERT_TRUE(draw(back, r, ++colour));
        model.fill(r, colour);
      }
    } else if (what == 70) {
      const auto nw = static_cast<uint16_t>(8 + below(40)), nh = static_cast<uint16_t>(8 + below(30));
      back.resize(nw, nh);
      model = Model(nw, nh);
      shown = model.pixels;
      std::lock_guard lock(shared.mutex);
      ASSERT_EQ(shared.picture.dirty.rects(), (std::vector<Rect>{{0, 0, nw, nh}}));
    } else if (what < 90) {
      back.publish();
      std::vector<Rect> dirty;
      std::vector<uint8_t> now;
      {
        std::lock_guard lock(shared.mutex);
        dirty = shared.picture.dirty.take();
        now.assign(shared.picture.pixels.begin(), shared.picture.pixels.end());
        ASSERT_EQ(shared.picture.width, model.width);
      }
      ASSERT_EQ(now, model.pixels) << "step " << step;
      for (int y = 0; y < model.height; ++y)
        for (int x = 0; x < model.width; ++x) {
          const size_t at = (size_t(y) * model.width + x) * 4;
          if (std::equal(now.begin() + at, now.begin() + at + 4, shown.begin() + at)) continue;
          const bool marked = std::any_of(dirty.begin(), dirty.end(), [&](Rect r) {
            return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
          });
          ASSERT_TRUE(marked) << "step " << step << ": " << x << "," << y << " changed unmarked";
        }
      shown = std::move(now);
    }
    ASSERT_EQ(shared_pixels(shared), shown) << "step " << step;
  }
}

// The session task, on a thread of its own, looks at the shared picture
// under the lock while updates keep coming, each of which paints the whole
// screen in four bands: it never sees two colours at once.
TEST(BackPicture, TheSessionTaskNeverSeesHalfAnUpdate) {
  constexpr uint16_t kWide = 64, kHigh = 48;
  SharedFramebuffer shared{{}, Framebuffer(kWide, kHigh)};
  BackPicture back(shared);
  std::atomic<bool> done{false}, torn{false};
  std::thread session([&] {
    while (!done) {
      std::lock_guard lock(shared.mutex);
      const Bytes& p = shared.picture.pixels;
      for (size_t at = 4; at < p.size(); at += 4)
        if (std::memcmp(p.data(), p.data() + at, 4) != 0) torn = true;
    }
  });
  constexpr uint32_t kUpdates = 300;
  for (uint32_t k = 1; k <= kUpdates; ++k) {
    for (int band = 3; band >= 0; --band)
      ASSERT_TRUE(draw(back, Rect{0, static_cast<uint16_t>(band * kHigh / 4), kWide, kHigh / 4}, 0xFF000000u | k));
    back.publish();
  }
  done = true;
  session.join();
  EXPECT_FALSE(torn);
  const uint32_t last = 0xFF000000u | kUpdates;
  auto pixels = shared_pixels(shared);
  EXPECT_EQ(std::memcmp(pixels.data(), &last, 4), 0);
}

}  // namespace
}  // namespace korvane::remote_desktop::vnc
