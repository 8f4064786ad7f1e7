// Shared by the VNC targets: what a server sends, fed through a socket pair
// to the session's message reader, which reads until the stream ends or a
// message ends the session. The picture keeps the screen size it started
// with unless a DesktopSize within the limits replaces it, and every pixel
// stays either untouched or opaque.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <vector>

#include "remote_desktop/session.h"
#include "remote_desktop/vnc/server_messages.h"

namespace korvane::fuzz {

inline void read_server_messages(uint16_t width, uint16_t height, const std::vector<uint8_t>& sent) {
  namespace asio = boost::asio;
  using namespace remote_desktop;
  asio::io_context io;
  asio::local::stream_protocol::socket ours(io), theirs(io);
  asio::local::connect_pair(ours, theirs);
  transport::Stream stream(std::move(ours));

  Shared shared(Protocol::Vnc, false);
  vnc::SharedFramebuffer framebuffer{{}, vnc::Framebuffer(width, height)};
  vnc::ServerMessageReader reader(vnc::StreamReader{}, framebuffer, shared);

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        boost::system::error_code error;  // the reader may stop early and close its end
        co_await asio::async_write(theirs, asio::buffer(sent), asio::redirect_error(asio::use_awaitable, error));
        theirs.shutdown(asio::socket_base::shutdown_send, error);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          while (co_await reader.next(stream)) {
          }
        } catch (const vnc::StreamClosed&) {
        }
        stream.close();
      },
      asio::detached);
  io.run();

  const vnc::Framebuffer& picture = framebuffer.picture;
  if (picture.pixels.size() != size_t{picture.width} * picture.height * 4) std::abort();
  if (!check_screen_size(picture.width, picture.height)) std::abort();
  for (size_t i = 3; i < picture.pixels.size(); i += 4)
    if (picture.pixels[i] != 0 && picture.pixels[i] != 255) std::abort();
}

}  // namespace korvane::fuzz
