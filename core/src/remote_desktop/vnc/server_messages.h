// The server's side of a running VNC session: each message read in turn,
// picture updates decoded into the reader's copy of the picture and handed
// to the shared one whole at each update's end, the remote clipboard and a
// new screen size passed to the session's shared state, the rest read and
// dropped. What one message may make us allocate is bounded by the picture
// size (rectangles, ZRLE output) or by a fixed cap (cut text).
#pragma once

#include <boost/asio/awaitable.hpp>

#include "remote_desktop/session.h"
#include "remote_desktop/transport.h"
#include "remote_desktop/vnc/framebuffer.h"
#include "remote_desktop/vnc/stream_reader.h"
#include "remote_desktop/vnc/zrle.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::remote_desktop::vnc {

enum class ServerMessage { Update, Other };

// The remote clipboard kept of a longer ServerCutText.
inline constexpr uint32_t kMaxCutText = 0x100000;

class ServerMessageReader {
 public:
  // `in` holds what the handshake read ahead; the framebuffer and `shared`
  // outlive the reader.
  ServerMessageReader(StreamReader in, SharedFramebuffer& framebuffer, Shared& shared);

  // Reads one message and applies it. Update is a FramebufferUpdate whose
  // rectangles were all applied. Fails with the text that ends the session;
  // a failed read throws StreamClosed.
  boost::asio::awaitable<Result<ServerMessage>> next(transport::Stream& stream);

 private:
  Result<void> check_rect_size(uint16_t width, uint16_t height);
  // Where a rectangle is decoded to: its place in the picture, or, when it
  // does not lie inside, a buffer of its own whose pixels are dropped.
  struct Target {
    uint8_t* origin;
    size_t stride;
  };
  Target target(Rect r);
  boost::asio::awaitable<void> read_hextile(transport::Stream& stream, Rect r);
  boost::asio::awaitable<Result<void>> read_zrle(transport::Stream& stream, Rect r);
  boost::asio::awaitable<Result<void>> read_rect(transport::Stream& stream);

  StreamReader in_;
  Shared& shared_;
  BackPicture back_;
  // ZRLE's one zlib stream, kept between rectangles so a steady stream of
  // updates allocates nothing.
  Inflater inflater_;
  Bytes outside_;  // the pixels of a rectangle that is not inside the picture
};

}  // namespace korvane::remote_desktop::vnc
