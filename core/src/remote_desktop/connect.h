// Opening a remote-desktop session: the GUI's settings become a session
// config, the byte stream is opened (directly or through the gateway), the
// protocol starts on it, all within one time limit, and the running session
// is registered under a fresh id.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "models.h"
#include "remote_desktop/session.h"
#include "remote_desktop/sessions.h"
#include "util/result.h"

namespace korvane::remote_desktop {

inline constexpr std::chrono::seconds kConnectLimit{40};

// The config the protocol code starts from, or the error text for settings
// that cannot make one.
Result<SessionConfig> session_config(const FfiRemoteDesktopConfig& config);

// Opens the stream and starts the protocol on it; returns once the session
// runs on its own or has failed. It keeps its own copy of `config`: the
// connect that spawned it gives up at its time limit and goes while this
// still runs until its cancellation reaches it.
boost::asio::awaitable<Result<void>> open_session(SessionConfig config, std::shared_ptr<Shared> shared,
                                                  std::shared_ptr<CommandQueue> commands);

// The whole connect: the new session's id, or an error text with its class.
boost::asio::awaitable<Result<std::string>> connect(FfiRemoteDesktopConfig config);

}  // namespace korvane::remote_desktop
