// TCP keepalive for the connections we own to database servers: how a
// connection on a network that went silent (nothing answers, nothing is
// refused) is known dead without putting a time limit on slow work.
//
// The kernel probes a connection on which nothing has come for `idle`, every
// `interval`, and drops it once the server has been silent for `bound`: the
// probes unanswered, or data sent and never acknowledged (TCP_USER_TIMEOUT).
// A server that is merely slow still acknowledges the probes, so a long
// query on a live network runs to its end. The call waiting on a dropped
// connection fails with ETIMEDOUT, which silent_server_text() names.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace korvane::net {

struct Keepalive {
  std::chrono::seconds idle{15};
  std::chrono::seconds interval{5};
  // The silence after which the connection is dropped.
  std::chrono::seconds bound{60};
};

// The settings in force for connections opened from now on.
Keepalive keepalive();
// Tests shorten them, so that a silent network is found within seconds.
void set_keepalive(Keepalive settings);

// Turns keepalive on for a connected (or connecting) TCP socket with the
// settings in force. Returns errno's value, 0 on success.
int enable_keepalive(int fd);

// The socket options enable_keepalive sets (each an int), for a socket that
// another library owns and offers only its own setter for.
struct SocketOption {
  int level;
  int name;
  int value;
};
std::vector<SocketOption> keepalive_socket_options();

// The same settings as libpq's connection options ("keepalives",
// "keepalives_idle", "keepalives_interval", "keepalives_count",
// "tcp_user_timeout"), as key and value pairs in that order.
std::vector<std::pair<std::string, std::string>> libpq_keepalive_options();

// Whether the kernel waits for the peer of a connected socket to
// acknowledge what it sent, data or a keepalive probe. On a network gone
// silent it does until keepalive drops the connection; a server that is
// only slow to answer has its host acknowledge at once.
bool awaits_acknowledgement(int fd);

// The error of a call whose server stopped answering.
std::string silent_server_text();

// The error of a failed socket operation: silent_server_text() for a
// connection that keepalive dropped (ETIMEDOUT), else the system's text.
std::string socket_error_text(const boost::system::error_code& ec);

}  // namespace korvane::net
