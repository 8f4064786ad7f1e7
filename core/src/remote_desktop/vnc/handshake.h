// The RFB handshake of a VNC session: version, security type and sign-in,
// security result, client and server init, the client's pixel format and
// encodings and the first update request. Once it has succeeded the session
// runs on its own (vnc/session.h).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "remote_desktop/session.h"
#include "remote_desktop/sessions.h"
#include "remote_desktop/transport.h"
#include "util/result.h"

namespace korvane::remote_desktop::vnc {

// Every error text carries its class word.
boost::asio::awaitable<Result<void>> start(transport::Stream stream, const SessionConfig& config,
                                           std::shared_ptr<CommandQueue> commands, std::shared_ptr<Shared> shared);

}  // namespace korvane::remote_desktop::vnc
