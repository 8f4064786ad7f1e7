/*
 * Translates the GUI's key codes, characters and pointer commands into RDP input operations. A key
 * code becomes a USB HID usage: runs of usages map by table or by offset, the rest by a searched
 * list. A key with no scancode falls back to its character when that is printable. InputState
 * holds a five-bit button mask and, per key code, the operation its press sent, so pointer emits
 * only button changes and releases repeat their press; release_all empties both.
 */
#include "remote_desktop/rdp/input.h"

#include <algorithm>
#include <array>

#include "remote_desktop/vnc/input.h"

namespace korvane::remote_desktop::rdp {

namespace {

// Scancodes of the letters A-Z (usages 4-29).
constexpr std::array<uint8_t, 26> kLetters = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17,
                                              0x24, 0x25, 0x26, 0x32, 0x31, 0x18, 0x19, 0x10, 0x13,
                                              0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
// Usages 40-56: Enter, Escape, Backspace, Tab, Space, - = [ ] \ non-US# ; ' ` , . /
constexpr std::array<uint8_t, 17> kPunctuation = {0x1C, 0x01, 0x0E, 0x0F, 0x39, 0x0C, 0x0D, 0x1A, 0x1B,
                                                  0x2B, 0x2B, 0x27, 0x28, 0x29, 0x33, 0x34, 0x35};
// Keypad 1-9 (usages 89-97).
constexpr std::array<uint8_t, 9> kKeypadDigits = {0x4F, 0x50, 0x51, 0x4B, 0x4C, 0x4D, 0x47, 0x48, 0x49};

// One key outside the runs: its usage, its scancode and its extended flag.
struct Entry {
  uint16_t usage;
  uint8_t code;
  bool extended;
};
// The keys outside the runs above, after the published USB HID to PS/2
// scan code translation.
constexpr Entry kSingles[] = {
    {57, 0x3A, false},  {68, 0x57, false},  {69, 0x58, false},  {70, 0x37, true},   {71, 0x46, false},
    {73, 0x52, true},   {74, 0x47, true},   {75, 0x49, true},   {76, 0x53, true},   {77, 0x4F, true},
    {78, 0x51, true},   {79, 0x4D, true},   {80, 0x4B, true},   {81, 0x50, true},   {82, 0x48, true},
    {83, 0x45, false},  {84, 0x35, true},   {85, 0x37, false},  {86, 0x4A, false},  {87, 0x4E, false},
    {88, 0x1C, true},   {98, 0x52, false},  {99, 0x53, false},  {100, 0x56, false}, {101, 0x5D, true},
    {103, 0x59, false}, {115, 0x76, false}, {127, 0x20, true},  {128, 0x30, true},  {129, 0x2E, true},
    {135, 0x73, false}, {136, 0x70, false}, {137, 0x7D, false}, {138, 0x79, false}, {139, 0x7B, false},
    {224, 0x1D, false}, {225, 0x2A, false}, {226, 0x38, false}, {227, 0x5B, true},  {228, 0x1D, true},
    {229, 0x36, false}, {230, 0x38, true},  {231, 0x5C, true},
};

// Indexed by bit number in the button mask, from bit 0 (Left) to bit 4 (Forward).
constexpr Button kButtons[] = {Button::Left, Button::Right, Button::Middle, Button::Back, Button::Forward};

// Multiplies in 32 bits, then clamps to ±255: one step gives 120, three steps give 360 and so 255,
// minus one gives -120.
int16_t wheel_units(int16_t steps) { return static_cast<int16_t>(std::clamp(int32_t{steps} * 120, -255, 255)); }

bool printable(uint32_t ch) {
  const bool scalar = ch < 0x110000 && !(ch >= 0xD800 && ch <= 0xDFFF);
  // Accepts Unicode scalar values except control characters: below 32 and 127 to 159 are refused,
  // so 0x7F fails and 0xA0 passes.
  return scalar && ch >= 32 && (ch < 127 || ch >= 160);
}

// The release of what a remembered press sent.
Operation released(Operation op) {
  if (auto* key = std::get_if<KeyOp>(&op)) key->down = false;
  if (auto* unicode = std::get_if<UnicodeOp>(&op)) unicode->down = false;
  return op;
}

}  // namespace

std::optional<Scancode> scancode_for(uint32_t code) {
  auto usage = hid_usage(code);
  if (!usage) return std::nullopt;
  const uint16_t u = *usage;
  // Usages 30..39 give 0x02..0x0B, 58..67 give 0x3B..0x44 and 104..114 give 0x64..0x6E. The
  // punctuation table maps usages 49 and 50 to the same 0x2B, and other usages are searched in
  // kSingles.
  if (u >= 4 && u <= 29) return Scancode{kLetters[u - 4], false};
  if (u >= 30 && u <= 39) return Scancode{static_cast<uint8_t>(u - 28), false};
  if (u >= 40 && u <= 56) return Scancode{kPunctuation[u - 40], false};
  if (u >= 58 && u <= 67) return Scancode{static_cast<uint8_t>(u + 1), false};
  if (u >= 89 && u <= 97) return Scancode{kKeypadDigits[u - 89], false};
  if (u >= 104 && u <= 114) return Scancode{static_cast<uint8_t>(u - 4), false};
  for (const Entry& e : kSingles)
    if (e.usage == u) return Scancode{e.code, e.extended};
  return std::nullopt;
}

std::optional<Operation> key_operation(uint32_t code, uint32_t ch, bool down) {
  // A key with a scancode is always sent as that scancode, and ch counts only when there is none.
  if (auto scancode = scancode_for(code)) return KeyOp{scancode->code, scancode->extended, down};
  if (printable(ch)) return UnicodeOp{static_cast<char32_t>(ch), down};
  return std::nullopt;
}

std::vector<Operation> ctrl_alt_del_sequence() {
  // Three presses, then the same keys released in reverse order.
  return {KeyOp{0x1D, false, true},  KeyOp{0x38, false, true},  KeyOp{0x53, true, true},
          KeyOp{0x53, true, false},  KeyOp{0x38, false, false}, KeyOp{0x1D, false, false}};
}

std::vector<Operation> InputState::pointer(const PointerCommand& command, uint16_t width, uint16_t height) {
  std::vector<Operation> out;
  // A zero-sized desktop clamps to 0 rather than wrapping.
  out.push_back(MoveOp{std::min<uint16_t>(command.x, width ? width - 1 : 0),
                       std::min<uint16_t>(command.y, height ? height - 1 : 0)});
  for (int bit = 0; bit < 5; ++bit) {
    const bool now = command.buttons & (1u << bit);
    const bool was = buttons_ & (1u << bit);
    if (now != was) out.push_back(ButtonOp{kButtons[bit], now});
  }
  // Only the five known bits are kept, so higher bits never count as a change.
  buttons_ = command.buttons & 0x1F;
  // A positive step (down) turns the wheel towards the user.
  if (command.wheel_y != 0) out.push_back(WheelOp{false, static_cast<int16_t>(-wheel_units(command.wheel_y))});
  if (command.wheel_x != 0) out.push_back(WheelOp{true, wheel_units(command.wheel_x)});
  return out;
}

std::vector<Operation> InputState::key(const KeyCommand& command) {
  std::optional<Operation> op;
  if (command.down) {
    op = key_operation(command.code, command.ch, true);
    // Code 0 presses are not remembered, so their release is built from the release command
    // itself. A repeated press of one code replaces the stored operation.
    if (op && command.code != 0) pressed_[command.code] = *op;
  } else if (auto held = pressed_.extract(command.code)) {
    op = released(held.mapped());
  } else {
    op = key_operation(command.code, command.ch, false);
  }
  // A key with neither a scancode nor a printable character sends nothing.
  if (!op) return {};
  return {*op};
}

std::vector<Operation> InputState::release_all() {
  std::vector<Operation> out;
  // Keys are released in ascending code order, then held buttons.
  for (auto& [code, op] : pressed_) out.push_back(released(op));
  pressed_.clear();
  for (int bit = 0; bit < 5; ++bit)
    if (buttons_ & (1u << bit)) out.push_back(ButtonOp{kButtons[bit], false});
  buttons_ = 0;
  return out;
}

}  // namespace korvane::remote_desktop::rdp
