// A CQL session with one Cassandra node on Asio: one connection (TLS when
// asked), signed in with SASL PLAIN when a user name is given, shared by every call on the
// database connection. Requests take turns on it; the keyspace last chosen
// stays in force for all of them and is chosen again after a reconnect.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/async_mutex.h"
#include "db/cassandra/cql_protocol.h"
#include "db/connect_attempts.h"
#include "util/result.h"

namespace korvane::db::cql {

// Whether the connection is encrypted, and whether the node's certificate
// and host name are checked against the trusted authorities.
enum class TlsUse { None, Unverified, Verified };

struct SessionSettings {
  std::string host;  // an IPv6 address without brackets
  uint16_t port = 0;
  TlsUse tls = TlsUse::None;
  std::string user{};  // empty: no sign-in
  std::string password{};
  // Connecting and signing in.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(12);
  // One request and its reply; the node's own timeouts are far shorter, so
  // this only ends a wait on a node that stopped answering while its host
  // still acknowledges what it is sent. A network gone silent is left to
  // keepalive (net/tcp_keepalive.h), whose error names the cause.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
};

// "[host]:port" for an IPv6 address (typed with brackets or without),
// else "host:port".
std::string node_address(const std::string& host, uint16_t port);

class Connection;

class Session {
 public:
  explicit Session(SessionSettings settings);
  ~Session();

  // Connects and signs in; a failure is the client's or the node's text.
  boost::asio::awaitable<Result<void>> connect() const;
  // Runs one unprepared statement without values and reads one page of its
  // rows, continuing at `paging_state` when given. An ERROR reply is a
  // failure with the node's message.
  boost::asio::awaitable<Result<Response>> query(std::string statement, std::optional<std::string> paging_state) const;
  // Ends a connection being made (and refuses later ones) with "connection
  // closed": the close of the database connection.
  void close() { attempts_.close(); }
  // "USE {keyspace}" with the name as given (so the node folds it to lower
  // case; quoted when it starts with a digit or '_'); on success it is the
  // session's keyspace from then on. A name that is not one of letters,
  // digits and '_' fails without anything sent.
  boost::asio::awaitable<Result<void>> use_keyspace(std::string keyspace) const;

 private:
  // Sends the frame made for the next stream id and reads the reply to it,
  // holding the turn; reconnects first when the connection was lost.
  template <class Make>
  boost::asio::awaitable<Result<Response>> request(Make make_frame, std::optional<std::string> use_on_success) const;

  // What connecting and signing in give, unless the session was closed.
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> connect_unless_closed() const;

  SessionSettings settings_;
  mutable ConnectAttempts attempts_;
  // Callers share the session as const; what a request changes is kept
  // here, touched only while holding the turn.
  mutable AsyncMutex turn_;
  mutable std::unique_ptr<Connection> connection_;
  mutable std::string use_statement_;  // of the keyspace chosen last, run again on a new connection
};

}  // namespace korvane::db::cql
