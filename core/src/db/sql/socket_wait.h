// The wait of a connection that a driver opens in steps (libpq's
// PQconnectPoll, Connector/C's non-blocking connect) for its socket, beside
// a stop signal: the close of a pool ends a connect under way at once, and
// no connect waits past its deadline.
#pragma once

#include <poll.h>

#include <chrono>

#include "util/fd.h"

namespace korvane::db {

enum class SocketWait { ready, stopped, timed_out };

struct Waited {
  SocketWait outcome;
  short revents = 0;  // of the socket, when ready
};

// Waits until `fd` reports one of `events` (poll's), `stop` (when there is
// one) is raised or `deadline` passes, whichever comes first.
Waited wait_for_socket(int fd, short events, const StopSignal* stop, std::chrono::steady_clock::time_point deadline);

}  // namespace korvane::db
