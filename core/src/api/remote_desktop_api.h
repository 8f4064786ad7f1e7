// Remote desktops: connect (async), the frame stream (async), and the calls
// that watch, drive and close a running session (worker pool).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "bridge/stream_sink.h"
#include "models.h"
#include "util/result.h"

namespace korvane::api {

boost::asio::awaitable<Result<std::string>> remote_desktop_connect(FfiRemoteDesktopConfig config);
boost::asio::awaitable<Result<void>> remote_desktop_frames(std::string id, bridge::StreamSink<FfiDesktopFrame> sink);
Result<FfiRemoteDesktopStatus> remote_desktop_status(std::string id);
void remote_desktop_disconnect(std::string id);
Result<void> remote_desktop_key(std::string id, uint32_t code, uint32_t ch, bool down);
// The wheel steps are signed, carried in unsigned form (65535 is -1).
Result<void> remote_desktop_pointer(std::string id, uint16_t x, uint16_t y, uint8_t buttons, uint16_t wheel_x,
                                    uint16_t wheel_y);
Result<void> remote_desktop_resize(std::string id, uint16_t width, uint16_t height);
Result<void> remote_desktop_ctrl_alt_del(std::string id);
Result<std::optional<std::string>> remote_desktop_clipboard_get(std::string id);
Result<void> remote_desktop_clipboard_set(std::string id, std::string text);

}  // namespace korvane::api
