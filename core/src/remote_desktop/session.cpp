/*
 * Implements the protocol-neutral pieces: parsing and defaults for protocols, the Shared session
 * state behind three separate mutexes, and the path from a session's picture to the GUI's frame
 * events. emit_full_frame and emit_rects feed cut_frames and crop_rect, which copy pixels into
 * blocks from kept_blocks and set alpha on the way. gui_holds_too_much compares the bytes the GUI
 * still holds with a bound, so that rectangles are held back meanwhile. The size checks bound
 * desktops by kMaxSide and kMaxArea.
 */
#include "remote_desktop/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace korvane::remote_desktop {

std::optional<Protocol> parse_protocol(std::string_view text) {
  // The same characters as isspace in the C locale, tested directly.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  std::string lower(text);
  // Lowers ASCII only: bytes outside A to Z pass unchanged, so " RDP " parses while non-ASCII
  // lookalikes do not.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (lower == "rdp") return Protocol::Rdp;
  if (lower == "vnc") return Protocol::Vnc;
  return std::nullopt;
}

// Any value other than Rdp is named vnc.
std::string_view protocol_name(Protocol protocol) { return protocol == Protocol::Rdp ? "rdp" : "vnc"; }

uint16_t default_port(Protocol protocol) { return protocol == Protocol::Rdp ? 3389 : 5900; }

Shared::Shared(Protocol protocol, bool via_gateway) {
  status_.protocol = protocol;
  status_.via_gateway = via_gateway;
}

void Shared::set_gateway_note(std::string note) {
  std::lock_guard lock(note_mutex_);
  gateway_note_ = std::move(note);
}

std::optional<std::string> Shared::gateway_note() const {
  std::lock_guard lock(note_mutex_);
  return gateway_note_;
}

Status Shared::snapshot() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void Shared::set_size(uint16_t width, uint16_t height) {
  std::lock_guard lock(status_mutex_);
  status_.width = width;
  status_.height = height;
}

void Shared::set_fingerprint(std::string fingerprint) {
  std::lock_guard lock(status_mutex_);
  status_.fingerprint = std::move(fingerprint);
}

void Shared::set_connected(uint16_t width, uint16_t height) {
  std::lock_guard lock(status_mutex_);
  status_.state = State::Connected;
  status_.width = width;
  status_.height = height;
}

void Shared::set_connected_named(uint16_t width, uint16_t height, std::string name) {
  std::lock_guard lock(status_mutex_);
  status_.state = State::Connected;
  status_.width = width;
  status_.height = height;
  status_.message = std::move(name);
}

bool Shared::has_sink() const {
  std::lock_guard lock(sink_mutex_);
  return static_cast<bool>(sink_);
}

void Shared::set_sink(EventSink sink) {
  EventSink earlier;
  {
    std::lock_guard lock(sink_mutex_);
    earlier = std::exchange(sink_, std::move(sink));
  }
  // Dropped outside the lock: ending a stream posts to the GUI.
}

bool Shared::gui_holds_too_much(size_t picture_bytes) const {
  constexpr size_t kHeldPictures = 4;
  constexpr size_t kFloor = size_t{32} << 20;
  // The bound is the larger of 32 MiB and four pictures: a 1920×1080 picture has 8294400 bytes,
  // four of them 33177600, below 33554432, so the floor applies; at 2560×1440 four pictures,
  // 58982400 bytes, set the bound.
  return held_frames_->held() >= std::max(kFloor, kHeldPictures * picture_bytes);
}

void Shared::emit(Event event) {
  // Each frame carries the shared counter, so the GUI's holding of it counts toward
  // gui_holds_too_much.
  if (auto* frame = std::get_if<FrameEvent>(&event)) frame->held = held_frames_;
  // Declared before the lock, so it is destroyed after the lock is released: a sink that returned
  // false is dropped outside the lock. The sink is called with the lock held, which keeps events
  // one at a time.
  EventSink gone;
  std::lock_guard lock(sink_mutex_);
  if (!sink_) return;
  if (!sink_(std::move(event))) gone = std::exchange(sink_, nullptr);
}

void Shared::clipboard_received(std::string text) {
  {
    std::lock_guard lock(status_mutex_);
    // Copied, because the text is then moved into the event.
    status_.clipboard = text;
  }
  emit(ClipboardEvent{std::move(text)});
}

void Shared::close(std::string reason) {
  {
    std::lock_guard lock(status_mutex_);
    // Tested and set under one lock, so when closes race, only one of them emits ClosedEvent.
    if (status_.state == State::Closed) return;
    status_.state = State::Closed;
    status_.message = reason;
  }
  emit(ClosedEvent{std::move(reason)});
}

std::string Shared::explain_error(std::string error) const {
  auto note = gateway_note();
  if (!note) return error;
  // The user can act on these by signing in again, whatever the gateway said.
  static constexpr std::array<std::string_view, 5> kKept = {"[auth]", "[auth-mac]", "[password-required]",
                                                            "[user-required]", "[cert-changed]"};
  for (auto kept : kKept) {
    if (error.starts_with(kept)) return error;
  }
  // The gateway's note replaces the error text entirely.
  return "[gateway] " + *note;
}

void Shared::emit_full_frame(std::span<const uint8_t> picture, uint16_t width, uint16_t height, PixelOrder order) {
  // The size goes out even when the picture is empty or too short, and always before the frame.
  emit(ResizeEvent{width, height});
  if (width == 0 || height == 0) return;
  // A buffer shorter than width × height × 4 bytes skips the frame.
  if (picture.size() < size_t{width} * height * 4) return;
  Rect all{0, 0, width, height};
  emit(FrameEvent{crop_rect(picture, size_t{width} * 4, all, order), all, nullptr});
}

void Shared::emit_rects(DirtyRects& dirty, std::span<const uint8_t> picture, uint16_t width, uint16_t height,
                        PixelOrder order) {
  if (dirty.empty()) return;
  // With no sink the rectangles are thrown away; while the GUI holds too much they stay in `dirty`
  // and merge with later ones.
  if (!has_sink()) {
    dirty.clear();
    return;
  }
  if (gui_holds_too_much(picture.size())) return;
  for (FrameEvent& frame : cut_frames(dirty, picture, width, height, order)) emit(std::move(frame));
}

std::vector<FrameEvent> cut_frames(DirtyRects& dirty, std::span<const uint8_t> picture, uint16_t width,
                                   uint16_t height, PixelOrder order) {
  std::vector<FrameEvent> frames;
  // A buffer smaller than the stated size drops every rectangle.
  if (picture.size() < size_t{width} * height * 4) {
    dirty.clear();
    return frames;
  }
  for (Rect r : dirty.take()) {
    // Rectangles that start outside the picture are skipped; the rest are clipped with 32-bit
    // sums, so x + width cannot wrap: x 1900 with width 100 on a picture 1920 wide gives width 20.
    if (r.width == 0 || r.height == 0 || r.x >= width || r.y >= height) continue;
    r.width = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{r.x} + r.width, width) - r.x);
    r.height = static_cast<uint16_t>(std::min<uint32_t>(uint32_t{r.y} + r.height, height) - r.y);
    frames.push_back(FrameEvent{crop_rect(picture, size_t{width} * 4, r, order), r, nullptr});
  }
  return frames;
}

Bytes crop_rect(std::span<const uint8_t> picture, size_t stride, Rect rect, PixelOrder order) {
  const size_t row_bytes = size_t{rect.width} * 4, size = row_bytes * rect.height;
  // Every byte is written below: the block needs no zeroing first, and one
  // the GUI gave back needs no fresh pages.
  Bytes out = kept_blocks::take(size);
  // Whole pixels are read and written, with alpha set (and red and blue
  // swapped) on the way, so each byte is touched once.
  constexpr bool kLittle = std::endian::native == std::endian::little;
  // Alpha is the fourth byte in memory either way: the top byte of the word on little-endian, the
  // low byte on big-endian.
  constexpr uint32_t kAlpha = kLittle ? 0xFF000000u : 0x000000FFu;
  const bool swap = order == PixelOrder::Bgra;
  uint8_t* dst = out.data();
  for (size_t row = 0; row < rect.height; ++row) {
    // Each row is found from the stride, which may be wider than the rectangle.
    const uint8_t* src = picture.data() + (rect.y + row) * stride + size_t{rect.x} * 4;
    // Example with the swap: bytes 10 20 30 00 become 30 20 10 FF.
    if (swap) {
      for (size_t i = 0; i < row_bytes; i += 4) {
        uint32_t pixel;
        std::memcpy(&pixel, src + i, 4);
        // The first and third bytes trade places; the second stays.
        pixel = kLittle ? ((pixel >> 16) & 0xFFu) | (pixel & 0xFF00u) | ((pixel & 0xFFu) << 16)
                        : ((pixel >> 16) & 0xFF00u) | (pixel & 0xFF0000u) | ((pixel & 0xFF00u) << 16);
        pixel |= kAlpha;
        std::memcpy(dst + i, &pixel, 4);
      }
    } else {
      for (size_t i = 0; i < row_bytes; i += 4) {
        uint32_t pixel;
        std::memcpy(&pixel, src + i, 4);
        pixel |= kAlpha;
        std::memcpy(dst + i, &pixel, 4);
      }
    }
    dst += row_bytes;
  }
  return out;
}

std::pair<uint16_t, uint16_t> clamp_desktop_size(uint16_t width, uint16_t height) {
  uint32_t w = std::min<uint32_t>(width, kMaxSide);
  uint32_t h = std::min<uint32_t>(height, kMaxSide);
  // The width is kept and the height cut to fit the area: 8192×8192 becomes 8192×4320, since
  // 35389440 / 8192 = 4320.
  if (w != 0 && uint64_t{w} * h > kMaxArea) h = static_cast<uint32_t>(kMaxArea / w);
  return {static_cast<uint16_t>(w), static_cast<uint16_t>(h)};
}

Result<void> check_screen_size(uint16_t width, uint16_t height) {
  if (width == 0 || height == 0)
    return Err{fmt::format("[protocol] the remote computer reported an unusable screen size {}\u00d7{}", width,
                           height)};
  // The product is widened to 64 bits, so 8192 × 8192 is compared without overflow.
  if (width > kMaxSide || height > kMaxSide || uint64_t{width} * height > kMaxArea)
    return Err{fmt::format(
        "[protocol] the remote screen is too large ({}\u00d7{}); Korvane shows desktops up to 8192 pixels a side "
        "and 35 million pixels in all \u2014 lower its resolution",
        width, height)};
  return {};
}

}  // namespace korvane::remote_desktop
