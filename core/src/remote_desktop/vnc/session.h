// A running VNC session: a reader task that decodes the server's messages
// into the picture, and a session task that writes the client's messages,
// asks for the next update once one has been applied, hands changed
// rectangles to the GUI every 16 ms, and closes the session when anything
// ends it. Both run on a thread of the session's own, which ends with
// them; the frames are cut and handed over on the async runtime, while the
// reader decodes on, and the session task waits for that before it goes on.
#pragma once

#include <cstdint>
#include <memory>

#include "remote_desktop/session.h"
#include "remote_desktop/sessions.h"
#include "remote_desktop/transport.h"
#include "remote_desktop/vnc/stream_reader.h"

namespace korvane::remote_desktop::vnc {

// `reader` holds what the handshake read ahead; the stream moves to the
// session's thread.
void spawn_session(transport::Stream stream, StreamReader reader, uint16_t width, uint16_t height,
                   std::shared_ptr<CommandQueue> commands, std::shared_ptr<Shared> shared);

}  // namespace korvane::remote_desktop::vnc
