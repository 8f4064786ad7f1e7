/*
 * Starts an RDP session through the loaded module and serves the module's callbacks. start()
 * checks the user name, loads the module, opens a Relay on the stream, fills a korvane_rdp_config
 * and hands the module a HostSession together with the kHost callback table. It then waits on a
 * one-slot queue for the first of connected() or failed() to answer. From then on the callbacks
 * run on the module's session thread: next_command turns GUI commands into module steps, painted
 * and show collect changed rectangles and flush them through the Shared state, ended closes that
 * state, and release closes the relay and deletes the HostSession.
 */
#include "remote_desktop/rdp/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>

#include "async/bounded_queue.h"
#include "log.h"
#include "remote_desktop/rdp/connection_rules.h"
#include "remote_desktop/rdp/input.h"
#include "remote_desktop/rdp/module_loader.h"
#include "remote_desktop/rdp/relay.h"
#include "system_stats/output_text.h"
#include "unicode_text.h"

namespace korvane::remote_desktop::rdp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "korvane_core::remote_desktop::rdp";

using Answer = BoundedQueue<Result<void>>;

// The library's side of one session, which the module's callbacks reach:
// made by start(), owned by the module's session thread from then on and
// deleted by its last call. Everything but the clipboard's text is touched
// on that thread only.
struct HostSession {
  const korvane_rdp_module* module = nullptr;
  std::shared_ptr<Relay> relay;
  std::shared_ptr<CommandQueue> commands;
  std::shared_ptr<Shared> shared;
  // Made with room for one result in start(), so only the first of connected() or failed() is
  // kept, and only while start() has not yet closed it.
  std::shared_ptr<Answer> answer;
  // Compared by check_fingerprint with the fingerprint of the server's certificate; empty when
  // none was accepted before.
  std::string trusted_fingerprint;
  // The last text handed to the module, which it copies.
  std::string said;
  // The picture's size, which pointer positions are kept within.
  uint16_t width = 0;
  uint16_t height = 0;
  // Turns pointer and key commands into operations; release_all yields the operations that let go
  // of whatever it holds, used when closing.
  InputState input;
  // Steps of the commands taken from the queue, not yet handed out; the
  // clipboard step's text.
  std::deque<korvane_rdp_command> steps;
  // next_command builds a command's steps only when the deque is empty, so a clipboard step has
  // already been handed out before a later ClipboardCommand refills this buffer that the step
  // points into.
  std::vector<uint8_t> clipboard;
  // Once set, next_command returns false as soon as the queued steps are used up, and takes no
  // more commands.
  bool closing = false;
  // Rectangles reported by painted, waiting for the next show to cut them into frames.
  DirtyRects dirty;
  // Picture updates from the server, and flushes of changes to the GUI.
  uint64_t updates = 0;
  uint64_t flushes = 0;

  // Keeps the text in `said`, so the returned pointer stays valid until the next call; callbacks
  // return it as their error text.
  const char* say(std::string text) {
    said = std::move(text);
    return said.c_str();
  }
  void add(const Operation& op);
  void add(const Command& command);
};

HostSession& host_of(void* user) { return *static_cast<HostSession*>(user); }

// Translates one input operation into one module step, copying only the fields its kind uses; the
// others keep the zeroes of the value initialisation.
void HostSession::add(const Operation& op) {
  korvane_rdp_command step{};
  if (auto* move = std::get_if<MoveOp>(&op)) {
    step.kind = KORVANE_RDP_MOVE;
    step.x = move->x;
    step.y = move->y;
  } else if (auto* button = std::get_if<ButtonOp>(&op)) {
    step.kind = KORVANE_RDP_BUTTON;
    step.button = static_cast<uint8_t>(button->button);
    step.down = button->down;
  } else if (auto* wheel = std::get_if<WheelOp>(&op)) {
    step.kind = KORVANE_RDP_WHEEL;
    step.horizontal = wheel->horizontal;
    step.units = wheel->units;
  } else if (auto* key = std::get_if<KeyOp>(&op)) {
    step.kind = KORVANE_RDP_KEY;
    step.scancode = key->scancode;
    step.extended = key->extended;
    step.down = key->down;
  } else if (auto* unicode = std::get_if<UnicodeOp>(&op)) {
    step.kind = KORVANE_RDP_UNICODE;
    step.ch = unicode->ch;
    step.down = unicode->down;
  }
  steps.push_back(step);
}

// Appends the steps for one GUI command: pointer and key commands become as many steps as
// InputState yields, and the others become one step each.
void HostSession::add(const Command& command) {
  auto add_all = [this](const std::vector<Operation>& ops) {
    for (const Operation& op : ops) add(op);
  };
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        korvane_rdp_command step{};
        if constexpr (std::is_same_v<T, PointerCommand>) {
          // Pointer positions are bounded by the picture size last set by connected or resized.
          add_all(input.pointer(c, width, height));
        } else if constexpr (std::is_same_v<T, KeyCommand>) {
          add_all(input.key(c));
        } else if constexpr (std::is_same_v<T, CtrlAltDelCommand>) {
          add_all(ctrl_alt_del_sequence());
        } else if constexpr (std::is_same_v<T, ClipboardCommand>) {
          // The text goes to the module as UTF-16LE with a two-byte terminator: "hi" gives 4 bytes
          // plus 2, so length is 6.
          clipboard = utf16le_from_utf8(c.text);
          clipboard.insert(clipboard.end(), {0, 0});
          step.kind = KORVANE_RDP_CLIPBOARD;
          step.data = clipboard.data();
          step.length = clipboard.size();
          steps.push_back(step);
        } else if constexpr (std::is_same_v<T, ResizeCommand>) {
          step.kind = KORVANE_RDP_RESIZE;
          std::tie(step.x, step.y) = resize_size(c.width, c.height);
          steps.push_back(step);
        } else if constexpr (std::is_same_v<T, RepaintCommand>) {
          step.kind = KORVANE_RDP_REPAINT;
          steps.push_back(step);
        } else if constexpr (std::is_same_v<T, CloseCommand>) {
          // What is held is let go first.
          add_all(input.release_all());
          step.kind = KORVANE_RDP_CLOSE;
          steps.push_back(step);
          closing = true;
        }
      },
      command);
}

// ---- the module's callbacks ----

const char* check_certificate_of(void* user, const char* pem, size_t length) {
  // Returns nullptr to accept, or an error text held in `said`. The fingerprint is stored in the
  // shared status before the pin is checked, so the status carries it even when the check refuses
  // it.
  HostSession& h = host_of(user);
  auto der = check_certificate(std::string_view(pem, length));
  if (!der) return h.say(der.error());
  const std::string fingerprint = certificate_fingerprint(der->span());
  h.shared->set_fingerprint(fingerprint);
  if (auto trusted = check_fingerprint(h.trusted_fingerprint, fingerprint); !trusted) return h.say(trusted.error());
  return nullptr;
}

const char* check_size(void* user, uint32_t width, uint32_t height) {
  // Values above 0xFFFF are clamped before narrowing, so a huge size fails as too large instead of
  // wrapping: 70000 becomes 65535, which is above kMaxSide.
  auto usable = check_screen_size(static_cast<uint16_t>(std::min<uint32_t>(width, 0xFFFF)),
                                  static_cast<uint16_t>(std::min<uint32_t>(height, 0xFFFF)));
  return usable ? nullptr : host_of(user).say(usable.error());
}

bool connected(void* user, korvane_rdp_session* session, uint16_t width, uint16_t height) {
  // Lifts the relay's time limit, records the size, and installs a waker through which the command
  // queue rouses the module's session thread.
  HostSession& h = host_of(user);
  h.relay->connected();
  h.width = width;
  h.height = height;
  h.shared->set_connected(width, height);
  h.commands->set_waker([module = h.module, session] { module->wake(session); });
  // start() closes the answer queue after its wait, so this send succeeds only while it still
  // waits.
  if (h.answer->try_send(Result<void>{})) return true;
  // Nobody waits any more: the connect's own limit has passed.
  h.commands->set_waker(nullptr);
  return false;
}

void failed(void* user, const char* error, uint32_t code, const char* code_text, const char* logged) {
  HostSession& h = host_of(user);
  // The module's own error comes first, then the timeout text if the relay's deadline dropped the
  // connection; otherwise explain_connect_error builds the text from the code and the logged
  // problem.
  std::string text = error                 ? std::string(error)
                     : h.relay->timed_out() ? std::string(kTimedOut)
                                            : explain_connect_error(code, code_text, logged);
  // If start() no longer waits, the send is refused and the error goes nowhere.
  h.answer->try_send(Err{std::move(text)});
}

bool next_command(void* user, korvane_rdp_command* command) {
  HostSession& h = host_of(user);
  // Each pass takes one command and expands it into steps. Returns false when the queue has
  // nothing for now, or once closing has no steps left. A closed queue counts as a CloseCommand,
  // so the releases and the close step are still handed out.
  while (h.steps.empty()) {
    if (h.closing) return false;
    std::optional<Command> taken = h.commands->try_receive();
    if (!taken) {
      if (!h.commands->closed()) return false;
      taken = CloseCommand{};
    }
    h.add(*taken);
  }
  *command = h.steps.front();
  h.steps.pop_front();
  return true;
}

void painted(void* user, const korvane_rdp_rect* rects, size_t count) {
  HostSession& h = host_of(user);
  // Counts calls, not rectangles; ended logs it against the number of flushes.
  ++h.updates;
  for (size_t i = 0; i < count; ++i) h.dirty.add(Rect{rects[i].x, rects[i].y, rects[i].width, rects[i].height});
}

void show(void* user, const uint8_t* picture, size_t size, uint16_t width, uint16_t height, bool whole) {
  HostSession& h = host_of(user);
  const std::span<const uint8_t> pixels(picture, size);
  // The pending rectangles are cleared, since the whole picture just sent covers them.
  if (whole) {
    h.shared->emit_full_frame(pixels, width, height, PixelOrder::Bgra);
    h.dirty.clear();
    return;
  }
  // Counted only when there are rectangles and a sink; emit_rects may still hold them back while
  // the GUI holds too much.
  if (!h.dirty.empty() && h.shared->has_sink()) ++h.flushes;
  h.shared->emit_rects(h.dirty, pixels, width, height, PixelOrder::Bgra);
}

void resized(void* user, uint16_t width, uint16_t height) {
  HostSession& h = host_of(user);
  h.width = width;
  h.height = height;
  // Rectangles of the old size no longer apply; the new size also becomes the bound for pointer
  // positions.
  h.dirty.clear();
  h.shared->set_size(width, height);
  h.shared->emit(ResizeEvent{width, height});
}

// From the stack's channel thread too: only the shared state is touched.
void clipboard_received(void* user, const uint8_t* text, size_t length) {
  // An odd trailing byte is masked off, so only whole UTF-16 units are decoded: length 7 is read
  // as 6. Text that fails to decode is dropped, and trailing NULs such as the terminator are
  // trimmed.
  auto utf8 = utf8_from_utf16le({text, length & ~size_t{1}});
  if (!utf8) return;
  while (!utf8->empty() && utf8->back() == '\0') utf8->pop_back();
  host_of(user).shared->clipboard_received(std::move(*utf8));
}

void ended(void* user, const char* reason) {
  HostSession& h = host_of(user);
  log::debug(kTarget, "session ended: {} picture updates from the server reached the GUI in {} flushes", h.updates,
             h.flushes);
  // The waker is cleared before the queue closes, so nothing pushed later calls wake on the ending
  // session.
  h.commands->set_waker(nullptr);
  h.commands->close();
  std::string text = reason;
  // An empty reason is passed on as it is; any other reason may be replaced by the gateway's note
  // through explain_error.
  if (!text.empty()) text = h.shared->explain_error(std::move(text));
  h.shared->close(std::move(text));
}

// The module's last call: posts a close to the relay's thread and frees the HostSession that
// start() released.
void release(void* user) {
  HostSession* h = &host_of(user);
  h->relay->close();
  delete h;
}

// Aggregate initialisation, so the order must follow the field order of korvane_rdp_host.
constexpr korvane_rdp_host kHost{check_certificate_of, check_size, connected, failed,   next_command, painted,
                                 show,                 resized,    clipboard_received, ended, release};

}  // namespace

asio::awaitable<Result<void>> start(transport::Connected connected, const SessionConfig& config,
                                    std::shared_ptr<CommandQueue> commands, std::shared_ptr<Shared> shared) {
  // A user name that is blank after trimming fails before the module is loaded or a relay opened.
  if (system_stats::trim(config.username).empty()) co_return Err{std::string(kNoUserName)};
  auto module = rdp_module();
  if (!module) co_return Err{module.error()};
  // Read before the stream is moved into the relay; the module receives it as the local address.
  const std::string local_address = connected.local.address().to_string();
  auto relay = Relay::open(std::move(connected.stream), kConnectLimit);
  if (!relay) co_return Err{"[protocol] cannot start the session: " + relay.error()};
  auto answer = std::make_shared<Answer>(1);

  const Credentials who = credentials(config);
  const auto [width, height] = connect_size(config.width, config.height);
  const std::string name = server_name(config.host);
  // Every string pointed to here is a local of this coroutine, so all of them are valid during the
  // module's start call.
  const korvane_rdp_config settings{(*relay)->path().c_str(),
                                    name.c_str(),
                                    who.username.c_str(),
                                    who.domain ? who.domain->c_str() : nullptr,
                                    who.password.c_str(),
                                    local_address.c_str(),
                                    width,
                                    height};
  auto host = std::make_unique<HostSession>();
  host->module = *module;
  host->relay = *relay;
  host->commands = std::move(commands);
  host->shared = std::move(shared);
  host->answer = answer;
  host->trusted_fingerprint = config.trusted_fingerprint;
  // Starts empty, so the text stays empty if the module writes nothing into it.
  char error[256] = "";
  // On failure `host` is still owned here and is destroyed on return, dropping its reference to
  // the relay.
  if (!(*module)->start(&settings, &kHost, host.get(), error, sizeof error))
    co_return Err{std::string("[protocol] cannot start the session: ") + error};
  host.release();  // the session's thread has it now

  // The outcome of the wait itself is not inspected: try_receive below decides the result.
  co_await answer->async_wait_ready(asio::as_tuple(asio::use_awaitable));
  // Closed first: an answer that comes after this is refused, which tells
  // the thread that nobody waits for it.
  answer->close();
  auto result = answer->try_receive();
  // The queue became ready without any answer in it.
  if (!result) co_return Err{"[protocol] the session stopped while connecting"};
  co_return std::move(*result);
}

}  // namespace korvane::remote_desktop::rdp
