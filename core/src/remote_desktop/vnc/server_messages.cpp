/*
 * Reads one RFB server message per call to next and applies it. A framebuffer update is decoded
 * rectangle by rectangle into the back buffer, which is published only after the last rectangle. A
 * size change goes to both the back buffer and the shared state, and cut text is passed on as
 * UTF-8. All reads go through the buffered StreamReader, whose fill, peek and take let pixel data
 * be decoded where it lies.
 */
#include "remote_desktop/vnc/server_messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "remote_desktop/vnc/input.h"

namespace korvane::remote_desktop::vnc {

namespace asio = boost::asio;

namespace {

enum Encoding : int32_t { kRaw = 0, kCopyRect = 1, kHextile = 5, kZrle = 16, kDesktopSize = -223 };

// Packs the three colour bytes with p[0] lowest and forces the fourth byte to 0xFF.
uint32_t opaque(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | 0xFF000000u; }

void fill(uint8_t* origin, size_t stride, int x, int y, int width, int height, uint32_t pixel) {
  for (int row = 0; row < height; ++row) {
    uint8_t* p = origin + (y + row) * stride + size_t(x) * 4;
    for (int col = 0; col < width; ++col, p += 4) std::memcpy(p, &pixel, 4);
  }
}

}  // namespace

ServerMessageReader::ServerMessageReader(StreamReader in, SharedFramebuffer& framebuffer, Shared& shared)
    : in_(std::move(in)), shared_(shared), back_(framebuffer) {}

Result<void> ServerMessageReader::check_rect_size(uint16_t width, uint16_t height) {
  // The reader's picture has the shared one's size: no lock needed.
  if (width > back_.width() || height > back_.height())
    return Err{fmt::format("[protocol] the VNC server sent a {}\u00d7{} picture for a {}\u00d7{} screen", width, height,
                           back_.width(), back_.height())};
  return {};
}

// When draw gives no place in the back buffer, a scratch buffer sized for the rectangle takes the
// pixels instead. This way the rectangle's data is still consumed and the stream stays in step.
// Example: 10×4 needs 160 bytes with a stride of 40.
ServerMessageReader::Target ServerMessageReader::target(Rect r) {
  if (uint8_t* origin = back_.draw(r)) return {origin, back_.stride()};
  outside_.resize(size_t{r.width} * r.height * 4);
  return {outside_.data(), size_t{r.width} * 4};
}

// Tiles are 16×16, read row by row, and smaller at the right and bottom edges: a 40×20 rectangle
// has tile widths 16, 16, 8 and heights 16, 4. Background and foreground carry over from tile to
// tile, which is why they are declared outside the loops.
asio::awaitable<void> ServerMessageReader::read_hextile(transport::Stream& stream, Rect r) {
  const auto [origin, stride] = target(r);
  uint32_t background = 0xFF000000u, foreground = 0xFF000000u;
  for (int ty = 0; ty < r.height; ty += 16) {
    const int th = std::min(16, r.height - ty);
    for (int tx = 0; tx < r.width; tx += 16) {
      const int tw = std::min(16, r.width - tx);
      const uint8_t flags = co_await in_.read_u8(stream);
      // In a raw tile the pixels follow directly, and the colours kept so far are left unchanged.
      if (flags & 1) {
        co_await in_.fill(stream, size_t(tw) * th * 4);
        const uint8_t* p = in_.peek();
        for (int row = 0; row < th; ++row)
          for (int col = 0; col < tw; ++col, p += 4) {
            uint32_t pixel = opaque(p);
            std::memcpy(origin + (ty + row) * stride + size_t(tx + col) * 4, &pixel, 4);
          }
        in_.take(size_t(tw) * th * 4);
        continue;
      }
      if (flags & 2) {
        co_await in_.fill(stream, 4);
        background = opaque(in_.peek());
        in_.take(4);
      }
      if (flags & 4) {
        co_await in_.fill(stream, 4);
        foreground = opaque(in_.peek());
        in_.take(4);
      }
      // Every other tile starts as background, and its subrectangles are drawn over it.
      fill(origin, stride, tx, ty, tw, th, background);
      if (!(flags & 8)) continue;
      const uint8_t count = co_await in_.read_u8(stream);
      const bool coloured = flags & 16;
      // A subrectangle is two bytes of packed position and size, preceded by four colour bytes
      // when coloured. Example: 0x23, 0x41 is x 2, y 3, width 5, height 2.
      const size_t record = coloured ? 6 : 2;
      co_await in_.fill(stream, record * count);
      const uint8_t* p = in_.peek();
      for (int i = 0; i < count; ++i, p += record) {
        uint32_t pixel = coloured ? opaque(p) : foreground;
        const uint8_t* geometry = coloured ? p + 4 : p;
        const int x = geometry[0] >> 4, y = geometry[0] & 15;
        const int w = (geometry[1] >> 4) + 1, h = (geometry[1] & 15) + 1;
        // A subrectangle reaching outside its tile is dropped.
        if (x + w <= tw && y + h <= th) fill(origin, stride, tx + x, ty + y, w, h, pixel);
      }
      in_.take(record * count);
    }
  }
}

asio::awaitable<Result<void>> ServerMessageReader::read_zrle(transport::Stream& stream, Rect r) {
  const size_t limit = zrle_max_len(r.width, r.height);
  const uint32_t length = co_await in_.read_u32(stream);
  // The compressed length may exceed the decoded bound by 1% plus 1024 bytes. Example: a limit of
  // 10000 allows up to 11124.
  if (length > limit + limit / 100 + 1024) co_return Err{"[protocol] ZRLE rectangle too large"};
  // Fed to the inflater as it arrives: the compressed data is never held whole.
  inflater_.begin(limit);
  for (uint32_t left = length; left > 0;) {
    // Waits for data only when nothing is buffered, then feeds whatever is buffered, up to the
    // remaining length.
    if (in_.available() == 0) co_await in_.fill(stream, 1);
    const size_t k = std::min<size_t>(left, in_.available());
    if (auto fed = inflater_.feed({in_.peek(), k}); !fed) co_return fed;
    in_.take(k);
    left -= static_cast<uint32_t>(k);
  }
  // The target is filled only after all the data has been inflated.
  const Target to = target(r);
  co_return decode_zrle_tiles(inflater_.output(), r.width, r.height, to.origin, to.stride);
}

asio::awaitable<Result<void>> ServerMessageReader::read_rect(transport::Stream& stream) {
  co_await in_.fill(stream, 12);
  Rect r;
  r.x = in_.u16();
  r.y = in_.u16();
  r.width = in_.u16();
  r.height = in_.u16();
  const auto encoding = static_cast<int32_t>(in_.u32());
  switch (encoding) {
    case kRaw: {
      if (auto size = check_rect_size(r.width, r.height); !size) co_return size;
      const auto [origin, stride] = target(r);
      const size_t row_bytes = size_t{r.width} * 4;
      for (size_t row = 0; row < r.height; ++row) {
        uint8_t* p = origin + row * stride;
        co_await in_.read(stream, p, row_bytes);
        // The fourth byte of each pixel is set to 255.
        for (size_t i = 3; i < row_bytes; i += 4) p[i] = 255;
      }
      co_return Result<void>{};
    }
    case kCopyRect: {
      // CopyRect carries only the source position; the pixels come from the back buffer itself.
      co_await in_.fill(stream, 4);
      const uint16_t sx = in_.u16(), sy = in_.u16();
      back_.copy_rect(r, sx, sy);
      co_return Result<void>{};
    }
    case kHextile: {
      if (auto size = check_rect_size(r.width, r.height); !size) co_return size;
      co_await read_hextile(stream, r);
      co_return Result<void>{};
    }
    case kZrle: {
      if (auto size = check_rect_size(r.width, r.height); !size) co_return size;
      co_return co_await read_zrle(stream, r);
    }
    case kDesktopSize: {
      if (auto size = check_screen_size(r.width, r.height); !size) co_return size;
      // The GUI is told the size with the frames, so never after one of them.
      back_.resize(r.width, r.height);
      shared_.set_size(r.width, r.height);
      co_return Result<void>{};
    }
    default:
      co_return Err{fmt::format("[protocol] the VNC server used an encoding it was not offered ({})", encoding)};
  }
}

asio::awaitable<Result<ServerMessage>> ServerMessageReader::next(transport::Stream& stream) {
  const uint8_t type = co_await in_.read_u8(stream);
  switch (type) {
    case 0: {  // FramebufferUpdate
      // One padding byte comes first, then the rectangle count.
      co_await in_.fill(stream, 3);
      in_.take(1);
      const uint16_t count = in_.u16();
      for (uint16_t i = 0; i < count; ++i) {
        // A failing rectangle aborts the whole update, so that update is never published.
        if (auto rect = co_await read_rect(stream); !rect) co_return Err{rect.error()};
      }
      back_.publish();
      co_return ServerMessage::Update;
    }
    case 1: {  // SetColourMapEntries: we asked for true colour
      co_await in_.fill(stream, 5);
      in_.take(3);
      const uint16_t count = in_.u16();
      // Each entry is six bytes, and all entries are discarded.
      co_await in_.skip(stream, uint64_t{count} * 6);
      co_return ServerMessage::Other;
    }
    case 2:  // Bell
      co_return ServerMessage::Other;
    case 3: {  // ServerCutText
      co_await in_.fill(stream, 7);
      in_.take(3);
      const uint32_t length = in_.u32();
      // At most kMaxCutText bytes are kept and the rest are skipped, so a large length does not
      // set the allocation size.
      std::string kept(std::min(length, kMaxCutText), '\0');
      co_await in_.read(stream, reinterpret_cast<uint8_t*>(kept.data()), kept.size());
      co_await in_.skip(stream, length - kept.size());
      shared_.clipboard_received(latin1_to_string(kept));
      co_return ServerMessage::Other;
    }
    default:
      co_return Err{fmt::format("[protocol] unexpected message {} from the VNC server", type)};
  }
}

}  // namespace korvane::remote_desktop::vnc
