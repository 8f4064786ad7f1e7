#include "remote_desktop/vnc/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <variant>

#include "async/bounded_queue.h"
#include "remote_desktop/vnc/framebuffer.h"
#include "remote_desktop/vnc/input.h"
#include "remote_desktop/vnc/zrle.h"

namespace korvane::remote_desktop::vnc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kTick = 16ms;
constexpr uint32_t kMaxCutText = 0x100000;
constexpr const char* kServerClosed = "the VNC server closed the connection";
constexpr const char* kStopped = "the VNC session stopped";

enum Encoding : int32_t { kRaw = 0, kCopyRect = 1, kHextile = 5, kZrle = 16, kDesktopSize = -223 };

// From the reader to the session task: an update was applied, or the reader
// ended with a reason.
struct UpdateDone {};
struct ReaderEnded {
  std::string reason;
};
using ReaderEvent = std::variant<UpdateDone, ReaderEnded>;
using ReaderEvents = BoundedQueue<ReaderEvent>;

struct VncSession {
  VncSession(transport::Stream s, StreamReader r, uint16_t width, uint16_t height,
             std::shared_ptr<CommandQueue> c, std::shared_ptr<Shared> sh)
      : stream(std::move(s)),
        in(std::move(r)),
        framebuffer{{}, Framebuffer(width, height)},
        commands(std::move(c)),
        shared(std::move(sh)),
        events(std::make_shared<ReaderEvents>(std::numeric_limits<size_t>::max())) {}

  transport::Stream stream;
  StreamReader in;  // the reader's
  SharedFramebuffer framebuffer;
  std::shared_ptr<CommandQueue> commands;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<ReaderEvents> events;
  // The reader's decoding state: ZRLE's one zlib stream, and the buffer a
  // rectangle decodes into, kept between rectangles.
  Inflater inflater;
  Bytes rect_pixels;
};

// ---- reader ----

Result<void> check_rect_size(VncSession& s, uint16_t width, uint16_t height) {
  std::lock_guard lock(s.framebuffer.mutex);
  const Framebuffer& picture = s.framebuffer.picture;
  if (width > picture.width || height > picture.height)
    return Err{fmt::format("[protocol] the VNC server sent a {}\u00d7{} picture for a {}\u00d7{} screen", width, height,
                           picture.width, picture.height)};
  return {};
}

void apply(VncSession& s, Rect r) {
  std::lock_guard lock(s.framebuffer.mutex);
  s.framebuffer.picture.put_rect(r, s.rect_pixels.span());
}

uint32_t opaque(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | 0xFF000000u; }

void fill(Bytes& pixels, size_t stride, int x, int y, int width, int height, uint32_t pixel) {
  for (int row = 0; row < height; ++row) {
    uint8_t* p = pixels.data() + (y + row) * stride + size_t(x) * 4;
    for (int col = 0; col < width; ++col, p += 4) std::memcpy(p, &pixel, 4);
  }
}

asio::awaitable<void> read_hextile(VncSession& s, Rect r) {
  const size_t stride = size_t{r.width} * 4;
  s.rect_pixels.resize(stride * r.height);
  uint32_t background = 0xFF000000u, foreground = 0xFF000000u;
  for (int ty = 0; ty < r.height; ty += 16) {
    const int th = std::min(16, r.height - ty);
    for (int tx = 0; tx < r.width; tx += 16) {
      const int tw = std::min(16, r.width - tx);
      const uint8_t flags = co_await s.in.read_u8(s.stream);
      if (flags & 1) {
        co_await s.in.fill(s.stream, size_t(tw) * th * 4);
        const uint8_t* p = s.in.peek();
        for (int row = 0; row < th; ++row)
          for (int col = 0; col < tw; ++col, p += 4) {
            uint32_t pixel = opaque(p);
            std::memcpy(s.rect_pixels.data() + (ty + row) * stride + size_t(tx + col) * 4, &pixel, 4);
          }
        s.in.take(size_t(tw) * th * 4);
        continue;
      }
      if (flags & 2) {
        co_await s.in.fill(s.stream, 4);
        background = opaque(s.in.peek());
        s.in.take(4);
      }
      if (flags & 4) {
        co_await s.in.fill(s.stream, 4);
        foreground = opaque(s.in.peek());
        s.in.take(4);
      }
      fill(s.rect_pixels, stride, tx, ty, tw, th, background);
      if (!(flags & 8)) continue;
      const uint8_t count = co_await s.in.read_u8(s.stream);
      const bool coloured = flags & 16;
      const size_t record = coloured ? 6 : 2;
      co_await s.in.fill(s.stream, record * count);
      const uint8_t* p = s.in.peek();
      for (int i = 0; i < count; ++i, p += record) {
        uint32_t pixel = coloured ? opaque(p) : foreground;
        const uint8_t* geometry = coloured ? p + 4 : p;
        const int x = geometry[0] >> 4, y = geometry[0] & 15;
        const int w = (geometry[1] >> 4) + 1, h = (geometry[1] & 15) + 1;
        // A subrectangle reaching outside its tile is dropped.
        if (x + w <= tw && y + h <= th) fill(s.rect_pixels, stride, tx + x, ty + y, w, h, pixel);
      }
      s.in.take(record * count);
    }
  }
}

asio::awaitable<Result<void>> read_zrle(VncSession& s, Rect r) {
  const size_t limit = zrle_max_len(r.width, r.height);
  const uint32_t length = co_await s.in.read_u32(s.stream);
  if (length > limit + limit / 100 + 1024) co_return Err{"[protocol] ZRLE rectangle too large"};
  // Fed to the inflater as it arrives: the compressed data is never held whole.
  s.inflater.begin(limit);
  for (uint32_t left = length; left > 0;) {
    if (s.in.available() == 0) co_await s.in.fill(s.stream, 1);
    const size_t k = std::min<size_t>(left, s.in.available());
    if (auto fed = s.inflater.feed({s.in.peek(), k}); !fed) co_return fed;
    s.in.take(k);
    left -= static_cast<uint32_t>(k);
  }
  co_return decode_zrle_tiles(s.inflater.output(), r.width, r.height, s.rect_pixels);
}

asio::awaitable<Result<void>> read_rect(VncSession& s) {
  co_await s.in.fill(s.stream, 12);
  Rect r;
  r.x = s.in.u16();
  r.y = s.in.u16();
  r.width = s.in.u16();
  r.height = s.in.u16();
  const auto encoding = static_cast<int32_t>(s.in.u32());
  switch (encoding) {
    case kRaw: {
      if (auto size = check_rect_size(s, r.width, r.height); !size) co_return size;
      const size_t n = size_t{r.width} * r.height * 4;
      s.rect_pixels.resize(n);
      co_await s.in.read(s.stream, s.rect_pixels.data(), n);
      for (size_t i = 3; i < n; i += 4) s.rect_pixels[i] = 255;
      apply(s, r);
      co_return Result<void>{};
    }
    case kCopyRect: {
      co_await s.in.fill(s.stream, 4);
      const uint16_t sx = s.in.u16(), sy = s.in.u16();
      std::lock_guard lock(s.framebuffer.mutex);
      s.framebuffer.picture.copy_rect(r, sx, sy);
      co_return Result<void>{};
    }
    case kHextile: {
      if (auto size = check_rect_size(s, r.width, r.height); !size) co_return size;
      co_await read_hextile(s, r);
      apply(s, r);
      co_return Result<void>{};
    }
    case kZrle: {
      if (auto size = check_rect_size(s, r.width, r.height); !size) co_return size;
      if (auto decoded = co_await read_zrle(s, r); !decoded) co_return decoded;
      apply(s, r);
      co_return Result<void>{};
    }
    case kDesktopSize: {
      if (auto size = check_screen_size(r.width, r.height); !size) co_return size;
      {
        std::lock_guard lock(s.framebuffer.mutex);
        s.framebuffer.picture = Framebuffer(r.width, r.height);
        s.framebuffer.picture.dirty.add(Rect{0, 0, r.width, r.height});
      }
      s.shared->set_size(r.width, r.height);
      s.shared->emit(ResizeEvent{r.width, r.height});
      co_return Result<void>{};
    }
    default:
      co_return Err{fmt::format("[protocol] the VNC server used an encoding it was not offered ({})", encoding)};
  }
}

// One server message; false when the session task is gone.
asio::awaitable<Result<bool>> read_message(VncSession& s) {
  const uint8_t type = co_await s.in.read_u8(s.stream);
  switch (type) {
    case 0: {  // FramebufferUpdate
      co_await s.in.fill(s.stream, 3);
      s.in.take(1);
      const uint16_t count = s.in.u16();
      for (uint16_t i = 0; i < count; ++i) {
        if (auto rect = co_await read_rect(s); !rect) co_return Err{rect.error()};
      }
      co_return s.events->try_send(UpdateDone{});
    }
    case 1: {  // SetColourMapEntries: we asked for true colour
      co_await s.in.fill(s.stream, 5);
      s.in.take(3);
      const uint16_t count = s.in.u16();
      co_await s.in.skip(s.stream, uint64_t{count} * 6);
      co_return true;
    }
    case 2:  // Bell
      co_return true;
    case 3: {  // ServerCutText
      co_await s.in.fill(s.stream, 7);
      s.in.take(3);
      const uint32_t length = s.in.u32();
      std::string kept(std::min(length, kMaxCutText), '\0');
      co_await s.in.read(s.stream, reinterpret_cast<uint8_t*>(kept.data()), kept.size());
      co_await s.in.skip(s.stream, length - kept.size());
      s.shared->clipboard_received(latin1_to_string(kept));
      co_return true;
    }
    default:
      co_return Err{fmt::format("[protocol] unexpected message {} from the VNC server", type)};
  }
}

asio::awaitable<void> reader_task(std::shared_ptr<VncSession> s) {
  std::string reason;
  try {
    for (;;) {
      auto read = co_await read_message(*s);
      if (!read) {
        reason = read.error();
        break;
      }
      if (!*read) co_return;
    }
  } catch (const StreamClosed&) {
    reason = kServerClosed;
  } catch (...) {
    reason = kStopped;
  }
  s->events->try_send(ReaderEnded{std::move(reason)});
}

// ---- session ----

asio::awaitable<bool> write_all(VncSession& s, const Bytes& bytes) {
  if (bytes.empty()) co_return true;
  auto [error, n] = co_await asio::async_write(s.stream, asio::buffer(bytes.data(), bytes.size()), kAwait);
  co_return !error;
}

// Handles one command; the end reason when it ends the session.
asio::awaitable<std::optional<std::string>> handle(VncSession& s, Command& command, HeldKeys& held) {
  Bytes out;
  if (std::holds_alternative<CloseCommand>(command)) co_return std::string();
  if (std::holds_alternative<ResizeCommand>(command)) co_return std::nullopt;  // RFB clients cannot ask
  if (std::holds_alternative<RepaintCommand>(command)) {
    std::lock_guard lock(s.framebuffer.mutex);
    Framebuffer& picture = s.framebuffer.picture;
    s.shared->emit_full_frame(picture.pixels.span(), picture.width, picture.height);
    picture.dirty.clear();
    co_return std::nullopt;
  }
  if (auto* pointer = std::get_if<PointerCommand>(&command)) translate(out, *pointer);
  if (auto* key = std::get_if<KeyCommand>(&command)) translate(out, *key, held);
  if (std::holds_alternative<CtrlAltDelCommand>(command)) translate_ctrl_alt_del(out);
  if (auto* clipboard = std::get_if<ClipboardCommand>(&command)) client_cut_text(out, clipboard->text);
  if (!co_await write_all(s, out)) co_return std::string(kServerClosed);
  co_return std::nullopt;
}

// Runs until something ends the session; returns the reason.
asio::awaitable<std::string> serve(VncSession& s, HeldKeys& held) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now() + kTick;
  for (;;) {
    tick.expires_at(next_tick);
    co_await (s.commands->async_wait_ready(kAwait) || s.events->async_wait_ready(kAwait) || tick.async_wait(kAwait));

    while (auto event = s.events->try_receive()) {
      if (auto* ended = std::get_if<ReaderEnded>(&*event)) co_return ended->reason;
      Bytes request;
      {
        std::lock_guard lock(s.framebuffer.mutex);
        update_request(request, true, s.framebuffer.picture.width, s.framebuffer.picture.height);
      }
      if (!co_await write_all(s, request)) co_return kServerClosed;
    }
    if (s.commands->closed() && s.commands->empty()) co_return std::string();
    while (auto command = s.commands->try_receive()) {
      if (auto end = co_await handle(s, *command, held)) co_return *end;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_tick) {
      {
        std::lock_guard lock(s.framebuffer.mutex);
        Framebuffer& picture = s.framebuffer.picture;
        s.shared->emit_rects(picture.dirty, picture.pixels.span(), picture.width, picture.height);
      }
      // Missed ticks are skipped, not caught up.
      while (next_tick <= now) next_tick += kTick;
    }
  }
}

asio::awaitable<void> session_task(std::shared_ptr<VncSession> s) {
  HeldKeys held;
  std::string reason;
  try {
    reason = co_await serve(*s, held);
  } catch (...) {
    reason = kStopped;
  }
  // Later commands fail with "the remote desktop session has ended", and a
  // reader still running learns that nobody waits for it.
  s->commands->close();
  s->events->close();
  try {
    Bytes releases;
    release_all(releases, held);
    (void)co_await write_all(*s, releases);
  } catch (...) {
  }
  boost::system::error_code ignored;
  s->stream.shutdown(asio::socket_base::shutdown_send, ignored);
  s->stream.close(ignored);  // stops the reader's pending read
  s->shared->close(reason.empty() ? std::string() : s->shared->explain_error(std::move(reason)));
}

}  // namespace

void spawn_session(transport::Stream stream, StreamReader reader, uint16_t width, uint16_t height,
                   std::shared_ptr<CommandQueue> commands, std::shared_ptr<Shared> shared) {
  auto executor = stream.get_executor();
  auto session = std::make_shared<VncSession>(std::move(stream), std::move(reader), width, height,
                                              std::move(commands), std::move(shared));
  asio::co_spawn(executor, reader_task(session), asio::detached);
  asio::co_spawn(executor, session_task(session), asio::detached);
}

}  // namespace korvane::remote_desktop::vnc
