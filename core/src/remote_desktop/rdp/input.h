// The GUI's protocol-neutral input, as RDP input operations: pointer moves,
// button changes and wheel turns, keys as PC/AT scancodes (set 1) or, for
// keys without one, as Unicode characters, and Ctrl+Alt+Del. The input state
// remembers what was pressed, so that only changes are sent and every key is
// released the way it was pressed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "remote_desktop/session.h"

namespace korvane::remote_desktop::rdp {

enum class Button : uint8_t { Left, Right, Middle, Back, Forward };

struct MoveOp {
  uint16_t x = 0;
  uint16_t y = 0;
  bool operator==(const MoveOp&) const = default;
};
struct ButtonOp {
  Button button = Button::Left;
  bool down = false;
  bool operator==(const ButtonOp&) const = default;
};
struct WheelOp {
  bool horizontal = false;
  int16_t units = 0;  // positive: away from the user (vertical), right (horizontal)
  bool operator==(const WheelOp&) const = default;
};
struct KeyOp {
  uint8_t scancode = 0;
  bool extended = false;
  bool down = false;
  bool operator==(const KeyOp&) const = default;
};
struct UnicodeOp {
  char32_t ch = 0;
  bool down = false;
  bool operator==(const UnicodeOp&) const = default;
};
using Operation = std::variant<MoveOp, ButtonOp, WheelOp, KeyOp, UnicodeOp>;

struct Scancode {
  uint8_t code = 0;
  bool extended = false;
  bool operator==(const Scancode&) const = default;
};

// The scancode of a key code (a USB HID usage, bare or on page 7), or none.
std::optional<Scancode> scancode_for(uint32_t code);
// The key's scancode; else the typed character when it is printable; else none.
std::optional<Operation> key_operation(uint32_t code, uint32_t ch, bool down);
std::vector<Operation> ctrl_alt_del_sequence();

class InputState {
 public:
  // The pointer clamped to the desktop, then the buttons that changed, then
  // the wheel turns (120 units a step, at most 255).
  std::vector<Operation> pointer(const PointerCommand& command, uint16_t width, uint16_t height);
  // A press is remembered under its code; the release sends the same
  // scancode or character as the press, whatever the GUI reports then.
  std::vector<Operation> key(const KeyCommand& command);
  // Releases of every pressed key and button; the state is left empty.
  std::vector<Operation> release_all();

 private:
  uint8_t buttons_ = 0;
  std::map<uint32_t, Operation> pressed_;
};

}  // namespace korvane::remote_desktop::rdp
