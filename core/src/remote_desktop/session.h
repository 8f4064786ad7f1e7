// The protocol-neutral layer of a remote desktop (RDP and VNC alike): the
// settings a session starts from, the state it shares with the api, the
// commands the GUI sends and the events it gets back, the screen-size
// limits, and the error classes every remote-desktop text begins with.
//
// Error classes, the first word of every connect and session error text,
// which the GUI acts on: "[unreachable]", "[auth]", "[auth-mac]",
// "[password-required]", "[user-required]", "[cert-changed]", "[protocol]",
// "[gateway]". Texts that end a running session may also be plain sentences.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "remote_desktop/dirty_rects.h"
#include "util/bytes.h"
#include "util/held_bytes.h"
#include "util/kept_blocks.h"
#include "util/result.h"

namespace korvane::remote_desktop {

enum class Protocol : uint8_t { Rdp = 0, Vnc = 1 };

// "rdp" or "vnc", white space around and ASCII case ignored.
std::optional<Protocol> parse_protocol(std::string_view text);
std::string_view protocol_name(Protocol protocol);
uint16_t default_port(Protocol protocol);

// The gateway relay that reaches the desktop through a connector agent.
struct Gateway {
  std::string url;  // base URL, "wss" (or "ws" to a loopback name)
  std::string token;
  std::string connector_id;
};

struct SessionConfig {
  std::string host;
  std::string username;
  std::string password;
  std::string domain;
  std::string trusted_fingerprint;  // empty when none was accepted before
  std::optional<Gateway> gateway;
  uint16_t port = 0;  // never 0: the protocol's default replaces it
  uint16_t width = 0;
  uint16_t height = 0;
  Protocol protocol = Protocol::Rdp;
};

enum class State : uint8_t { Connecting = 0, Connected = 1, Closed = 2 };

struct Status {
  std::string message;      // VNC desktop name once connected, close reason once closed
  std::string fingerprint;  // RDP certificate fingerprint
  std::optional<std::string> clipboard;  // last text from the remote side
  uint16_t width = 0;
  uint16_t height = 0;
  Protocol protocol = Protocol::Rdp;
  bool via_gateway = false;
  State state = State::Connecting;
};

// Requests from the GUI to a running session.
struct PointerCommand {
  uint16_t x = 0;
  uint16_t y = 0;
  uint8_t buttons = 0;  // bit 0 left, 1 right, 2 middle, 3 back, 4 forward
  int16_t wheel_x = 0;  // steps, positive right
  int16_t wheel_y = 0;  // steps, positive down
};
struct KeyCommand {
  uint32_t code = 0;  // USB HID usage: bare below 256, or page 7 in the high 16 bits
  uint32_t ch = 0;    // Unicode scalar of the typed character, 0 for none
  bool down = false;
};
struct CtrlAltDelCommand {};
struct ClipboardCommand {
  std::string text;
};
struct ResizeCommand {
  uint16_t width = 0;
  uint16_t height = 0;
};
struct RepaintCommand {};
struct CloseCommand {};
using Command = std::variant<PointerCommand, KeyCommand, CtrlAltDelCommand, ClipboardCommand, ResizeCommand,
                             RepaintCommand, CloseCommand>;

// Messages from a session to the GUI. Frame pixels are red, green, blue,
// alpha (always 255), rows top to bottom without padding.
struct ResizeEvent {
  uint16_t width = 0;
  uint16_t height = 0;
};
struct FrameEvent {
  Bytes pixels;
  Rect rect;
  // Where the GUI's holding of the pixels counts; set by Shared::emit.
  std::shared_ptr<HeldBytes> held;
};
struct ClipboardEvent {
  std::string text;
};
struct ClosedEvent {
  std::string reason;
};
using Event = std::variant<ResizeEvent, FrameEvent, ClipboardEvent, ClosedEvent>;

// The byte order of a session's own picture. Frames go to the GUI in
// red, green, blue, alpha whatever the picture keeps; blue first is what the
// RDP stack's decoders write without converting each pixel.
enum class PixelOrder : uint8_t { Rgba, Bgra };

// The GUI's subscriber: false once its stream is gone.
using EventSink = std::function<bool(Event)>;

// A session's state shared between its protocol code and the api. Each
// field has its own lock; no operation holds two of them.
class Shared {
 public:
  Shared(Protocol protocol, bool via_gateway);

  void set_gateway_note(std::string note);
  std::optional<std::string> gateway_note() const;

  Status snapshot() const;
  void set_size(uint16_t width, uint16_t height);
  void set_fingerprint(std::string fingerprint);
  void set_connected(uint16_t width, uint16_t height);
  void set_connected_named(uint16_t width, uint16_t height, std::string name);

  bool has_sink() const;
  // Whether the GUI still holds so much of the frames it was given (a busy
  // GUI releases them late) that no more are to be cut for now: the changed
  // areas wait, merged, until it has let go, and then go out together. The
  // bound is a few pictures of `picture_bytes`, 32 MiB at least.
  bool gui_holds_too_much(size_t picture_bytes) const;
  // Replaces the sink; the earlier one is dropped, which ends its stream.
  void set_sink(EventSink sink);
  // With no sink the event is dropped. A sink that reports its stream gone
  // is dropped too. Events reach the sink one at a time, in order.
  void emit(Event event);

  void clipboard_received(std::string text);
  // The first close wins: later calls change nothing and emit nothing.
  void close(std::string reason);

  // A close reason of the gateway replaces the error, except the classes
  // the GUI answers by asking the user again.
  std::string explain_error(std::string error) const;

  // Emits the size and the whole picture (4 bytes a pixel).
  void emit_full_frame(std::span<const uint8_t> picture, uint16_t width, uint16_t height,
                       PixelOrder order = PixelOrder::Rgba);
  // Emits one frame per listed rectangle, clipped to the picture, and empties
  // the list; with no sink only empties it; while the GUI holds too much,
  // leaves it for a later call.
  void emit_rects(DirtyRects& dirty, std::span<const uint8_t> picture, uint16_t width, uint16_t height,
                  PixelOrder order = PixelOrder::Rgba);

 private:
  mutable std::mutex note_mutex_;
  std::optional<std::string> gateway_note_;
  mutable std::mutex status_mutex_;
  Status status_;
  mutable std::mutex sink_mutex_;
  EventSink sink_;
  // Frames the GUI is done with are kept for the next ones while the session lives.
  kept_blocks::Use kept_frames_;
  // The bytes of the frames handed over that the GUI still holds.
  std::shared_ptr<HeldBytes> held_frames_ = std::make_shared<HeldBytes>();
};

// Copies a rectangle out of a picture with `stride` bytes a row into a
// frame's order, alpha set to 255. The rectangle must lie inside the picture.
Bytes crop_rect(std::span<const uint8_t> picture, size_t stride, Rect rect, PixelOrder order = PixelOrder::Rgba);

// One frame per listed rectangle, clipped to the picture (4 bytes a pixel,
// no padding), and empties the list. The frames are cut all at once, so the
// picture may change as soon as this returns while they are handed on.
std::vector<FrameEvent> cut_frames(DirtyRects& dirty, std::span<const uint8_t> picture, uint16_t width,
                                   uint16_t height, PixelOrder order = PixelOrder::Rgba);

inline constexpr uint32_t kMaxSide = 8192;
inline constexpr uint64_t kMaxArea = 35389440;  // 8192 x 4320

// A size the client asks for, limited to what is shown.
std::pair<uint16_t, uint16_t> clamp_desktop_size(uint16_t width, uint16_t height);
// A size a server announces: fails with a "[protocol]" text when it is
// empty or too large.
Result<void> check_screen_size(uint16_t width, uint16_t height);

}  // namespace korvane::remote_desktop
