#include "remote_desktop/vnc/session.h"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include "async/bounded_queue.h"
#include "async/strands.h"
#include "remote_desktop/vnc/framebuffer.h"
#include "remote_desktop/vnc/input.h"
#include "remote_desktop/vnc/server_messages.h"
#include "util/heap.h"

namespace korvane::remote_desktop::vnc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kTick = 16ms;
constexpr const char* kServerClosed = "the VNC server closed the connection";
constexpr const char* kStopped = "the VNC session stopped";

// From the reader to the session task: an update was applied, or the reader
// ended with a reason.
struct UpdateDone {};
struct ReaderEnded {
  std::string reason;
};
using ReaderEvent = std::variant<UpdateDone, ReaderEnded>;
using ReaderEvents = BoundedQueue<ReaderEvent>;

struct VncSession {
  VncSession(asio::any_io_executor b, transport::Stream s, StreamReader r, uint16_t width, uint16_t height,
             std::shared_ptr<CommandQueue> c, std::shared_ptr<Shared> sh)
      : beside(std::move(b)),
        stream(std::move(s)),
        framebuffer{{}, Framebuffer(width, height)},
        commands(std::move(c)),
        shared(std::move(sh)),
        events(std::make_shared<ReaderEvents>(std::numeric_limits<size_t>::max())),
        reader(std::move(r), framebuffer, *shared) {}

  // Where frames are cut and handed to the GUI, while the reader decodes the
  // next update on the session's thread.
  asio::any_io_executor beside;
  transport::Stream stream;
  SharedFramebuffer framebuffer;
  std::shared_ptr<CommandQueue> commands;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<ReaderEvents> events;
  ServerMessageReader reader;
  // An UpdateDone is in `events` and not yet taken. Both tasks run on the
  // session's one thread, so no lock.
  bool update_waiting = false;
};

// ---- reader ----

// One server message; false when the session task is gone.
asio::awaitable<Result<bool>> read_message(VncSession& s) {
  auto message = co_await s.reader.next(s.stream);
  if (!message) co_return Err{message.error()};
  if (*message != ServerMessage::Update || s.update_waiting) co_return true;
  // One request answers however many updates arrived before the session
  // task took the first, so a server sending updates faster than it reads
  // our requests cannot make this queue grow.
  s.update_waiting = true;
  co_return s.events->try_send(UpdateDone{});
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

// Hands the GUI what changed in the shared picture, or with `whole` all of
// it, behind the size when that is new to the GUI. The frames are cut under
// the lock and handed over after it, so the reader waits for a copy at most.
// While the GUI holds too much of what it was given, what changed stays
// marked (the whole picture and its size, for `whole`) and goes out at a
// later tick, once the GUI has let go.
void hand_over(VncSession& s, bool whole) {
  std::optional<ResizeEvent> resize;
  std::vector<FrameEvent> frames;
  {
    std::lock_guard lock(s.framebuffer.mutex);
    Framebuffer& picture = s.framebuffer.picture;
    if (!s.shared->has_sink()) {
      picture.dirty.clear();
      picture.resized = false;
      return;
    }
    if (s.shared->gui_holds_too_much(picture.pixels.size())) {
      if (whole) {
        picture.dirty.add(Rect{0, 0, picture.width, picture.height});
        picture.resized = true;
      }
      return;
    }
    if (whole || picture.resized) resize = ResizeEvent{picture.width, picture.height};
    picture.resized = false;
    if (whole) {
      picture.dirty.clear();
      picture.dirty.add(Rect{0, 0, picture.width, picture.height});
    }
    frames = cut_frames(picture.dirty, picture.pixels.span(), picture.width, picture.height);
  }
  if (resize) s.shared->emit(*resize);
  for (FrameEvent& frame : frames) s.shared->emit(std::move(frame));
}

// Runs hand_over on the runtime: the reader goes on decoding meanwhile,
// and the session task goes on only when it is done, so what it emits later
// (the close above all) comes after these frames.
asio::awaitable<void> hand_over_beside(VncSession& s, bool whole) {
  {
    std::lock_guard lock(s.framebuffer.mutex);
    if (!whole && s.framebuffer.picture.dirty.empty() && !s.framebuffer.picture.resized) co_return;
  }
  co_await asio::co_spawn(
      s.beside,
      [&s, whole]() -> asio::awaitable<void> {
        hand_over(s, whole);
        co_return;
      },
      asio::use_awaitable);
}

// Handles one command; the end reason when it ends the session.
asio::awaitable<std::optional<std::string>> handle(VncSession& s, Command& command, HeldKeys& held) {
  Bytes out;
  if (std::holds_alternative<CloseCommand>(command)) co_return std::string();
  if (std::holds_alternative<ResizeCommand>(command)) co_return std::nullopt;  // RFB clients cannot ask
  if (std::holds_alternative<RepaintCommand>(command)) {
    co_await hand_over_beside(s, true);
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

    // Only what was there on waking is taken. While the request below goes
    // out, the reader decodes on: from a server whose updates always wait
    // in the socket it has the next UpdateDone queued by then, and taking
    // events until none is left would never reach the commands or the tick
    // below, so the GUI would get no frame at all.
    auto taken = s.events->take_all();
    for (ReaderEvent& event : taken.items) {
      if (auto* ended = std::get_if<ReaderEnded>(&event)) co_return ended->reason;
      s.update_waiting = false;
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
      co_await hand_over_beside(s, false);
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
  // A thread and io_context of the session's own: on a strand of the shared
  // runtime each read's completion, and each update's turn of the session
  // task, would go to whichever runtime thread is free, moving the reader
  // between cores and waking threads. Alone on its thread, a read whose
  // bytes are there completes in place.
  auto beside = beneath_strands(stream.get_executor());
  const auto protocol = stream.local_endpoint().protocol();
  auto io = std::make_unique<asio::io_context>(1);
  transport::Stream own(*io, protocol, stream.release());
  auto session = std::make_shared<VncSession>(std::move(beside), std::move(own), std::move(reader), width, height,
                                              std::move(commands), std::move(shared));
  asio::co_spawn(*io, reader_task(session), asio::detached);
  asio::co_spawn(*io, session_task(std::move(session)), asio::detached);
  // run() returns once both tasks have ended; the tasks, holding the
  // session and its socket, are gone before the io_context.
  std::thread([io = std::move(io)]() mutable {
    pthread_setname_np(pthread_self(), "vnc-session");
    io->run();
    io.reset();
    heap::give_back_thread_top();
  }).detach();
}

}  // namespace korvane::remote_desktop::vnc
