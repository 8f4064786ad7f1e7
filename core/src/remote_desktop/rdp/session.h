// An RDP session, run by the RDP module (module_abi.h), which this loads on
// the first connect: the session's own thread ("rdp-session") connects
// through the RDP stack under a time limit, answers the waiting connect
// once, then runs the active session (screen updates into a picture flushed
// to the GUI every 16 ms, the GUI's commands, the clipboard and
// display-control channels) until it ends, and closes the session's shared
// state with the reason. What the GUI's commands mean, the certificate pin
// and the shared state stay here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "remote_desktop/session.h"
#include "remote_desktop/sessions.h"
#include "remote_desktop/transport.h"
#include "util/result.h"

namespace korvane::remote_desktop::rdp {

inline constexpr std::chrono::seconds kConnectLimit{45};

// Starts the session's thread on the stream and returns once the connection
// is up or has failed; error texts carry their class word.
boost::asio::awaitable<Result<void>> start(transport::Connected connected, const SessionConfig& config,
                                           std::shared_ptr<CommandQueue> commands, std::shared_ptr<Shared> shared);

}  // namespace korvane::remote_desktop::rdp
