/*
 * Connects remote desktop sessions and converts their events and status into the flat FFI types
 * the GUI reads. remote_desktop_frames subscribes a sink that receives one FfiDesktopFrame per
 * event, and each input call becomes a command sent to the session by id. The clipboard is read
 * from a status snapshot rather than through a call of its own.
 */
#include "api/remote_desktop_api.h"

#include <type_traits>
#include <variant>

#include "bridge/memory_return.h"
#include "remote_desktop/connect.h"
#include "remote_desktop/sessions.h"

namespace korvane::api {

namespace rd = remote_desktop;

namespace {

// Maps each event to a numeric kind: 0 for a resize with its size, 1 for a frame update with its
// rectangle and pixels, 2 for clipboard text, and 3 for any other event, whose reason goes into
// text. Fields a kind leaves unset keep their defaults.
FfiDesktopFrame to_frame(rd::Event event) {
  FfiDesktopFrame frame;
  std::visit(
      [&frame](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, rd::ResizeEvent>) {
          frame.kind = 0;
          frame.width = e.width;
          frame.height = e.height;
        } else if constexpr (std::is_same_v<E, rd::FrameEvent>) {
          frame.kind = 1;
          frame.x = e.rect.x;
          frame.y = e.rect.y;
          frame.width = e.rect.width;
          frame.height = e.rect.height;
          frame.pixels = CountedBytes{std::move(e.pixels), std::move(e.held)};
        } else if constexpr (std::is_same_v<E, rd::ClipboardEvent>) {
          frame.kind = 2;
          frame.text = std::move(e.text);
        } else {
          frame.kind = 3;
          frame.text = std::move(e.reason);
        }
      },
      event);
  return frame;
}

std::string state_name(rd::State state) {
  switch (state) {
    case rd::State::Connecting: return "connecting";
    case rd::State::Connected: return "connected";
    case rd::State::Closed: return "closed";
  }
  // Reached only for a value outside the three named states, which is reported as closed.
  return "closed";
}

}  // namespace

boost::asio::awaitable<Result<std::string>> remote_desktop_connect(FfiRemoteDesktopConfig config) {
  co_return co_await rd::connect(std::move(config));
}

boost::asio::awaitable<Result<void>> remote_desktop_frames(std::string id, bridge::StreamSink<FfiDesktopFrame> sink) {
  // The sink is moved into the callback, and sink.add's result goes back to subscribe for each
  // converted event.
  co_return rd::subscribe(id, [sink = std::move(sink)](rd::Event event) { return sink.add(to_frame(std::move(event))); });
}

Result<FfiRemoteDesktopStatus> remote_desktop_status(std::string id) {
  auto status = rd::status(id);
  if (!status) return Err{status.error()};
  return FfiRemoteDesktopStatus{std::string(rd::protocol_name(status->protocol)), state_name(status->state),
                                status->message, status->width, status->height, status->fingerprint,
                                status->via_gateway};
}

void remote_desktop_disconnect(std::string id) {
  rd::disconnect(id);
  bridge::give_back_memory_after_close();
}

Result<void> remote_desktop_key(std::string id, uint32_t code, uint32_t ch, bool down) {
  return rd::send(id, rd::KeyCommand{code, ch, down});
}

Result<void> remote_desktop_pointer(std::string id, uint16_t x, uint16_t y, uint8_t buttons, uint16_t wheel_x,
                                    uint16_t wheel_y) {
  // The cast turns the unsigned wheel steps back into signed ones, so 65534 becomes -2 and values
  // up to 32767 stay the same.
  return rd::send(id, rd::PointerCommand{x, y, buttons, static_cast<int16_t>(wheel_x), static_cast<int16_t>(wheel_y)});
}

Result<void> remote_desktop_resize(std::string id, uint16_t width, uint16_t height) {
  return rd::send(id, rd::ResizeCommand{width, height});
}

Result<void> remote_desktop_ctrl_alt_del(std::string id) { return rd::send(id, rd::CtrlAltDelCommand{}); }

Result<std::optional<std::string>> remote_desktop_clipboard_get(std::string id) {
  auto status = rd::status(id);
  if (!status) return Err{status.error()};
  // The clipboard text is moved out of this status copy; a failed status lookup returns its error
  // instead.
  return std::move(status->clipboard);
}

Result<void> remote_desktop_clipboard_set(std::string id, std::string text) {
  return rd::send(id, rd::ClipboardCommand{std::move(text)});
}

}  // namespace korvane::api
