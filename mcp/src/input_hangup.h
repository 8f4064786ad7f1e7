// Whether the assistant has closed its end of standard input, seen without
// reading it. The request loop reads its next line only once a request is
// answered, so a command that is still running would otherwise keep the
// server alive long after the assistant has gone.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace korvane::mcp {

// Completes once standard input has hung up, at once when it already has;
// cancellable. Input from a file or a terminal never hangs up here. The
// first call starts the watch.
boost::asio::awaitable<void> input_hung_up();

// Ends the watch's tie to the runtime, before the runtime goes: a hang-up
// seen afterwards touches nothing. Called once nothing awaits input_hung_up().
void forget_input_hangup();

}  // namespace korvane::mcp
