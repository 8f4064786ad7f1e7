// Port forwards over one SSH connection: local listeners whose connections
// the server carries on to a fixed target ("direct-tcpip"), the SOCKS5
// listener of a dynamic forward, where each client names its own target, and
// remote forwards, for which the server listens and hands the connections
// back to be carried to a local target.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "error.h"
#include "ssh/connection.h"
#include "util/result.h"

namespace korvane::ssh {

// Every host here, bind address or target, may be an IPv6 address in
// brackets ("[::1]"): the same host as without them (net/host_text.h).

// A listener that runs: where it is bound ("127.0.0.1:8080", "[::1]:8080",
// always with the real port) and its stop switch. Stopping closes the
// listener at once and waits until its task has let go of the connection
// (so not on a runtime thread); connections it already carries go on.
struct SpawnedForward {
  std::string listen_addr;
  std::function<void()> abort;
};

// Listens on bind_host:bind_port (port 0: the system picks one) and carries
// every connection through `handle` to target_host:target_port as the server
// sees it. A connection the server cannot carry on is closed; the listener
// goes on.
boost::asio::awaitable<Result<SpawnedForward, KorvaneError>> spawn_local_forward(std::shared_ptr<Connection> handle,
                                                                                 std::string bind_host,
                                                                                 uint16_t bind_port,
                                                                                 std::string target_host,
                                                                                 uint16_t target_port);

// The same with a SOCKS5 server on the listener: no authentication, CONNECT
// to an IPv4 or IPv6 address or a domain name; other commands and address
// types get their refusal, a client of another version is closed without a
// word.
boost::asio::awaitable<Result<SpawnedForward, KorvaneError>> spawn_dynamic_forward(std::shared_ptr<Connection> handle,
                                                                                   std::string bind_host,
                                                                                   uint16_t bind_port);

// Where the connections that the server hands back for a remote port go.
// Shared by a session and the connection's forwarded-open handler.
class RemoteForwards {
 public:
  using Target = std::pair<std::string, uint16_t>;
  void set(uint32_t remote_port, Target target);
  void remove(uint32_t remote_port);
  std::optional<Target> target(uint32_t remote_port) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uint32_t, Target> targets_;
};

// The only use of the session's connection, when nothing else uses it; the
// error says why not ("Not connected", or that the connection is shared).
// Held while a remote forward is requested, it turns away a second request.
Result<ConnectionUse, KorvaneError> exclusive_handle(const std::shared_ptr<Connection>& handle);

// Asks the server to listen on remote_host:remote_port and to hand its
// connections back; they are carried to local_host:local_port. The mapping
// is in place before the request leaves and goes again when the server
// refuses or does not answer within `limit` (then ConnectionTimeout; should
// the server still open the forward later, it is cancelled). The port the
// server reports is not used: the requested one names the forward.
boost::asio::awaitable<Result<void, KorvaneError>> request_remote_forward(std::shared_ptr<Connection> handle,
                                                                          std::shared_ptr<RemoteForwards> forwards,
                                                                          std::string remote_host,
                                                                          uint32_t remote_port,
                                                                          std::string local_host, uint16_t local_port,
                                                                          std::chrono::nanoseconds limit);

// Asks the server to stop listening (without a connection: nothing to ask)
// and forgets the mapping, whatever the answer. Connections already carried
// go on.
boost::asio::awaitable<void> cancel_remote_forward(std::shared_ptr<Connection> handle,
                                                   std::shared_ptr<RemoteForwards> forwards, std::string remote_host,
                                                   uint32_t remote_port);

// Ends a use and drops its handle. Dropping the last handle waits for the
// connection's goodbye, so the handle is dropped on the blocking pool rather
// than on a runtime thread.
boost::asio::awaitable<void> release_handle(ConnectionUse use);

}  // namespace korvane::ssh
