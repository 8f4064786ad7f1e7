// Opening a TCP connection from a coroutine: resolves `host` and tries its
// addresses in turn. Asio opens sockets without close-on-exec, so a process
// started meanwhile (a local shell) would inherit the connection; this opens
// each socket close-on-exec from the start.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

#include "util/result.h"

namespace korvane::net {

// The operating system's resolver and connect timeouts apply. The error is
// the resolver's or the last connection attempt's, so callers can tell a
// refused connection from a silent host.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket, boost::system::error_code>> connect_tcp(std::string host,
                                                                                                     uint16_t port);

}  // namespace korvane::net
