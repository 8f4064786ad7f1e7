// The client messages of RFB that carry input and requests: key and pointer
// events, cut text, update requests; and the translation of the GUI's
// protocol-neutral input commands into them. Keys arrive as USB HID usages
// plus the typed character; RFB wants X11 keysyms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

#include "remote_desktop/session.h"
#include "util/bytes.h"

namespace korvane::remote_desktop {

// The usage of a key code: a bare usage below 256, or usage page 7 in the
// high 16 bits; none for anything else.
std::optional<uint16_t> hid_usage(uint32_t code);

}  // namespace korvane::remote_desktop

namespace korvane::remote_desktop::vnc {

// Builders append one message to `out`; integers are big-endian.
void key_event(Bytes& out, bool down, uint32_t keysym);
void pointer_event(Bytes& out, uint8_t mask, uint16_t x, uint16_t y);
// CR LF becomes LF; characters above U+00FF become "?" (cut text is Latin-1).
void client_cut_text(Bytes& out, std::string_view utf8_text);
void update_request(Bytes& out, bool incremental, uint16_t width, uint16_t height);
void set_pixel_format(Bytes& out);
void set_encodings(Bytes& out);

// Special keys by usage first, then the typed character, then the key's
// unshifted character by usage (for keys that typed a control character).
std::optional<uint32_t> keysym_for(uint32_t code, uint32_t ch);

// Each server byte is the character of the same code (ISO-8859-1).
std::string latin1_to_string(std::string_view bytes);

// Keys pressed and not yet released, by code, with the keysym their press
// sent, so the release names the same keysym even if a modifier changed
// the character in between.
using HeldKeys = std::map<uint32_t, uint32_t>;

// The messages for one input command (pointer, key, Ctrl+Alt+Del or
// clipboard), appended to `out`.
void translate(Bytes& out, const PointerCommand& pointer);
void translate(Bytes& out, const KeyCommand& key, HeldKeys& held);
void translate_ctrl_alt_del(Bytes& out);
// Releases of every held key; the map is left empty.
void release_all(Bytes& out, HeldKeys& held);

}  // namespace korvane::remote_desktop::vnc
