/*
 * Turns the GUI's pointer, key and clipboard commands into RFB client messages appended to a byte
 * buffer, and also builds the fixed setup messages. A key press takes its keysym from keysym_for
 * and is recorded in HeldKeys by code, so the release, or release_all, sends that same keysym. A
 * pointer command becomes one event for its buttons, plus a press and a release for each wheel
 * click. put16 and put32 write every integer big-endian.
 */
#include "remote_desktop/vnc/input.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace korvane::remote_desktop {

// Example: 0x70004 has page 7 in its high 16 bits and gives usage 4; 40 gives 40; 0x80004 gives
// none.
std::optional<uint16_t> hid_usage(uint32_t code) {
  if (code < 256) return static_cast<uint16_t>(code);
  if ((code >> 16) == 7) return static_cast<uint16_t>(code & 0xFFFF);
  return std::nullopt;
}

}  // namespace korvane::remote_desktop

namespace korvane::remote_desktop::vnc {

namespace {

void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void put32(Bytes& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v >> 16));
  put16(out, static_cast<uint16_t>(v));
}

// Keys whose keysym does not depend on the layout are checked before the typed character, so that
// Enter, for example, never goes out as a control character. Example: usage 58 (F1) plus 0xff84 is
// 0xffbe; usage 104 (F13) plus 0xff62 is 0xffca.
std::optional<uint32_t> special_keysym(uint16_t usage) {
  if (usage >= 58 && usage <= 69) return usage + 0xff84u;    // F1-F12
  if (usage >= 104 && usage <= 115) return usage + 0xff62u;  // F13-F24
  switch (usage) {
    case 40: return 0xff0d;   // Enter
    case 41: return 0xff1b;   // Escape
    case 42: return 0xff08;   // Backspace
    case 43: return 0xff09;   // Tab
    case 57: return 0xffe5;   // Caps Lock
    case 70: return 0xff61;   // Print Screen
    case 71: return 0xff14;   // Scroll Lock
    case 72: return 0xff13;   // Pause
    case 73: return 0xff63;   // Insert
    case 74: return 0xff50;   // Home
    case 75: return 0xff55;   // Page Up
    case 76: return 0xffff;   // Delete
    case 77: return 0xff57;   // End
    case 78: return 0xff56;   // Page Down
    case 79: return 0xff53;   // Right
    case 80: return 0xff51;   // Left
    case 81: return 0xff54;   // Down
    case 82: return 0xff52;   // Up
    case 83: return 0xff7f;   // Num Lock
    case 88: return 0xff8d;   // Keypad Enter
    case 101: return 0xff67;  // Application (menu)
    case 224: return 0xffe3;  // Left Control
    case 225: return 0xffe1;  // Left Shift
    case 226: return 0xffe9;  // Left Alt
    case 227: return 0xffeb;  // Left GUI
    case 228: return 0xffe4;  // Right Control
    case 229: return 0xffe2;  // Right Shift
    case 230: return 0xffea;  // Right Alt
    case 231: return 0xffec;  // Right GUI
    default: return std::nullopt;
  }
}

// The key's own character on a US layout, for keys whose typed character is
// unusable (Control held, for instance).
std::optional<uint32_t> fallback_keysym(uint16_t usage) {
  // Usage 4 plus 93 is 0x61, 'a'; usage 30 plus 19 is 0x31, '1'. Usage 39, zero, follows nine, so
  // it needs its own case.
  if (usage >= 4 && usage <= 29) return usage + 93u;          // a-z
  if (usage >= 30 && usage <= 38) return usage + 19u;         // 1-9
  if (usage >= 89 && usage <= 97) return usage + 0xff58u;     // Keypad 1-9
  switch (usage) {
    case 39: return 0x30;    // 0
    case 44: return 0x20;    // Space
    case 45: return 0x2d;    // -
    case 46: return 0x3d;    // =
    case 47: return 0x5b;    // [
    case 48: return 0x5d;    // ]
    case 49:
    case 50:
    case 100: return 0x5c;   // backslash (US, non-US #, non-US \)
    case 51: return 0x3b;    // ;
    case 52: return 0x27;    // '
    case 53: return 0x60;    // `
    case 54: return 0x2c;    // ,
    case 55: return 0x2e;    // .
    case 56: return 0x2f;    // /
    case 84: return 0xffaf;  // Keypad /
    case 85: return 0xffaa;  // Keypad *
    case 86: return 0xffad;  // Keypad -
    case 87: return 0xffab;  // Keypad +
    case 98: return 0xffb0;  // Keypad 0
    case 99: return 0xffae;  // Keypad .
    case 103: return 0xffbd; // Keypad =
    default: return std::nullopt;
  }
}

// Next code point of UTF-8 text; the GUI's texts are valid UTF-8.
uint32_t next_code_point(std::string_view text, size_t& i) {
  // The lead byte sets how many continuation bytes follow: none below 0x80, one below 0xE0, two
  // below 0xF0, else three. Each continuation byte adds six bits. Example: C3 A9 gives (3 << 6) |
  // 0x29 = 0xE9. The loop also stops at the end of the text.
  auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t b = byte(i);
  int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
  uint32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  ++i;
  for (int k = 0; k < extra && i < text.size(); ++k, ++i) cp = (cp << 6) | (byte(i) & 0x3F);
  return cp;
}

// RFB puts middle in bit 1 and right in bit 2, while the GUI's buttons field puts right in 2 and
// middle in 4, so translate maps them crosswise.
constexpr uint8_t kLeft = 1 << 0, kMiddle = 1 << 1, kRight = 1 << 2, kWheelUp = 1 << 3, kWheelDown = 1 << 4,
                  kWheelLeft = 1 << 5, kWheelRight = 1 << 6, kBack = 1 << 7;
constexpr int kMaxWheelSteps = 10;

// RFB reports a wheel click as a button press, so each step is a press with the held buttons kept,
// followed by a release. Example: delta -3 sends the negative button three times; delta 25 is
// clamped to 10 steps; delta 0 sends nothing.
void wheel(Bytes& out, uint8_t mask, uint16_t x, uint16_t y, int16_t delta, uint8_t positive, uint8_t negative) {
  int steps = std::min(std::abs(static_cast<int>(delta)), kMaxWheelSteps);
  uint8_t button = delta > 0 ? positive : negative;
  for (int i = 0; i < steps; ++i) {
    pointer_event(out, mask | button, x, y);
    pointer_event(out, mask, x, y);
  }
}

}  // namespace

void key_event(Bytes& out, bool down, uint32_t keysym) {
  out.push_back(4);
  out.push_back(down ? 1 : 0);
  put16(out, 0);
  put32(out, keysym);
}

void pointer_event(Bytes& out, uint8_t mask, uint16_t x, uint16_t y) {
  out.push_back(5);
  out.push_back(mask);
  put16(out, x);
  put16(out, y);
}

// The text is converted first because its length is written before it. For CR LF only the CR is
// skipped, and a lone CR is kept. Example: "é\r\n€" becomes E9 0A 3F with length 3.
void client_cut_text(Bytes& out, std::string_view utf8_text) {
  Bytes latin1;
  for (size_t i = 0; i < utf8_text.size();) {
    if (utf8_text[i] == '\r' && i + 1 < utf8_text.size() && utf8_text[i + 1] == '\n') {
      ++i;
      continue;
    }
    uint32_t cp = next_code_point(utf8_text, i);
    latin1.push_back(cp <= 0xFF ? static_cast<uint8_t>(cp) : '?');
  }
  out.push_back(6);
  out.push_back(0);
  put16(out, 0);
  put32(out, static_cast<uint32_t>(latin1.size()));
  out.append(latin1.span());
}

void update_request(Bytes& out, bool incremental, uint16_t width, uint16_t height) {
  out.push_back(3);
  out.push_back(incremental ? 1 : 0);
  put16(out, 0);
  put16(out, 0);
  put16(out, width);
  put16(out, height);
}

void set_pixel_format(Bytes& out) {
  // 32 bits a pixel, depth 24, little-endian true colour, red in the lowest
  // byte: in memory red, green, blue, unused, the framebuffer's own layout.
  static constexpr std::array<uint8_t, 20> kMessage = {0,    0,    0,    0,    0x20, 0x18, 0x00, 0x01, 0x00, 0xFF,
                                                       0x00, 0xFF, 0x00, 0xFF, 0x00, 0x08, 0x10, 0,    0,    0};
  out.append(kMessage.data(), kMessage.size());
}

// The encodings are listed in order of preference. The negative DesktopSize pseudo-encoding goes
// out in two's complement through the uint32_t cast. The reader in server_messages.cpp accepts
// exactly these five.
void set_encodings(Bytes& out) {
  static constexpr std::array<int32_t, 5> kEncodings = {16 /* ZRLE */, 5 /* Hextile */, 1 /* CopyRect */,
                                                        0 /* Raw */, -223 /* DesktopSize */};
  out.push_back(2);
  out.push_back(0);
  put16(out, static_cast<uint16_t>(kEncodings.size()));
  for (int32_t e : kEncodings) put32(out, static_cast<uint32_t>(e));
}

// Example: usage 40 gives Enter's 0xff0d whatever ch is. ch U+20AC gives 0x10020AC, the Unicode
// keysym form. Ctrl+A types ch 1, which misses both character ranges and so gets the fallback
// 0x61. With no usable code and no usable character there is no keysym and no event.
std::optional<uint32_t> keysym_for(uint32_t code, uint32_t ch) {
  auto usage = hid_usage(code);
  if (usage) {
    if (auto special = special_keysym(*usage)) return special;
  }
  if ((ch >= 32 && ch <= 126) || (ch >= 160 && ch <= 255)) return ch;
  if (ch >= 256 && ch <= 0x10FFFF) return 0x1000000 + ch;
  if (usage) return fallback_keysym(*usage);
  return std::nullopt;
}

// Bytes from 0x80 up become two UTF-8 bytes; for example, 0xE9 becomes C3 A9.
std::string latin1_to_string(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

void translate(Bytes& out, const PointerCommand& pointer) {
  uint8_t mask = 0;
  if (pointer.buttons & 1) mask |= kLeft;
  if (pointer.buttons & 2) mask |= kRight;
  if (pointer.buttons & 4) mask |= kMiddle;
  if (pointer.buttons & 8) mask |= kBack;
  // Forward (bit 4) has no button in RFB's mask.
  pointer_event(out, mask, pointer.x, pointer.y);
  wheel(out, mask, pointer.x, pointer.y, pointer.wheel_y, kWheelDown, kWheelUp);
  wheel(out, mask, pointer.x, pointer.y, pointer.wheel_x, kWheelRight, kWheelLeft);
}

// A press with no keysym is dropped and not recorded, and code 0 is never recorded. A release uses
// the recorded keysym when there is one, so a Shift change in between cannot release a different
// keysym; otherwise the release is translated afresh.
void translate(Bytes& out, const KeyCommand& key, HeldKeys& held) {
  if (key.down) {
    auto keysym = keysym_for(key.code, key.ch);
    if (!keysym) return;
    if (key.code != 0) held[key.code] = *keysym;
    key_event(out, true, *keysym);
    return;
  }
  std::optional<uint32_t> keysym;
  if (auto it = held.find(key.code); it != held.end()) {
    keysym = it->second;
    held.erase(it);
  } else {
    keysym = keysym_for(key.code, key.ch);
  }
  if (keysym) key_event(out, false, *keysym);
}

// Left Control and left Alt go down, then Delete, and all three are released in reverse order;
// HeldKeys is untouched because every press is released here.
void translate_ctrl_alt_del(Bytes& out) {
  constexpr uint32_t kControl = 0xffe3, kAlt = 0xffe9, kDelete = 0xffff;
  key_event(out, true, kControl);
  key_event(out, true, kAlt);
  key_event(out, true, kDelete);
  key_event(out, false, kDelete);
  key_event(out, false, kAlt);
  key_event(out, false, kControl);
}

void release_all(Bytes& out, HeldKeys& held) {
  for (const auto& [code, keysym] : held) key_event(out, false, keysym);
  held.clear();
}

}  // namespace korvane::remote_desktop::vnc
