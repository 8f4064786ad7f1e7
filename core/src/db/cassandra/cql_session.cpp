/*
 * Keeps one CQL connection to a node and runs requests over it in turns. connect_and_sign_in opens
 * TCP, adds TLS when asked, and performs STARTUP and the sign-in. Session::request holds turn_
 * while it reconnects when needed, sends the last USE statement again, and sends one frame through
 * answered_within, which races the exchange against a silence timer. Connection owns the stream
 * and reads frames until the reply on the request's stream id. A failed or abandoned exchange
 * drops the connection, so the next request starts on a new one.
 */
#include "db/cassandra/cql_session.h"

#include <fmt/format.h>

#include <openssl/ssl.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "async/time_limit.h"
#include "net/host_text.h"
#include "net/tcp_connect.h"
#include "net/tcp_keepalive.h"

namespace korvane::db::cql {

namespace asio = boost::asio;
using asio::ip::tcp;

// The socket is always wrapped in an ssl::stream; when TLS is off, tls_ sends every read and write
// to the stream's next layer, the plain socket.
class Connection {
 public:
  Connection(std::shared_ptr<asio::ssl::context> context, asio::ssl::stream<tcp::socket> stream, bool tls)
      : context_(std::move(context)), stream_(std::move(stream)), tls_(tls) {}

  // Ids run 1, 2, … 32767 and then wrap to 0, staying in the non-negative half of int16_t.
  // Requests take turns, so no two waiting requests share an id.
  int16_t next_stream() {
    stream_id_ = static_cast<int16_t>((stream_id_ + 1) & 0x7FFF);
    return stream_id_;
  }

  // Writes a request and reads frames until the reply on its stream.
  asio::awaitable<Result<Response>> exchange(std::string frame, int16_t stream) {
    auto [write_error, written] =
        tls_ ? co_await asio::async_write(stream_, asio::buffer(frame), asio::as_tuple(asio::use_awaitable))
             : co_await asio::async_write(stream_.next_layer(), asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    if (write_error) co_return Err{net::socket_error_text(write_error)};
    // Frames on other streams are read in full and dropped, so the next header starts where
    // expected. Only a frame on `stream` ends the loop, whether it parses or not.
    while (true) {
      std::string header_bytes(kHeaderSize, '\0');
      if (auto read = co_await read_exactly(header_bytes); !read) co_return Err{std::move(read.error())};
      auto header = parse_header(header_bytes);
      if (!header) co_return Err{std::move(header.error())};
      // Sized only once the header's length has passed the bound.
      std::string body(header->length, '\0');
      if (auto read = co_await read_exactly(body); !read) co_return Err{std::move(read.error())};
      if (header->stream != stream) continue;
      co_return parse_response(*header, body);
    }
  }

  // Set from a request's start to its reply: a request abandoned part-way
  // leaves a reply half read, so the connection is not used again.
  bool in_exchange = false;

  int native_handle() { return stream_.next_layer().native_handle(); }

 private:
  // Fills `into` exactly. A peer that closes, in clear or in the middle of a TLS record, gives one
  // plain message rather than socket error text.
  asio::awaitable<Result<void>> read_exactly(std::string& into) {
    auto [ec, n] = tls_ ? co_await asio::async_read(stream_, asio::buffer(into), asio::as_tuple(asio::use_awaitable))
                        : co_await asio::async_read(stream_.next_layer(), asio::buffer(into),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return Err{std::string("the Cassandra node closed the connection")};
    if (ec) co_return Err{net::socket_error_text(ec)};
    co_return Result<void>{};
  }

  std::shared_ptr<asio::ssl::context> context_;  // outlives the stream
  asio::ssl::stream<tcp::socket> stream_;
  bool tls_;
  int16_t stream_id_ = 0;
};

namespace {

// `op`, or a failure once `limit` has passed (the operation is cancelled).
template <class T>
asio::awaitable<Result<T>> bounded(asio::awaitable<Result<T>> op, std::chrono::milliseconds limit,
                                   std::string timed_out) {
  auto done = co_await within(limit, std::move(op));
  if (!done) co_return Err{std::move(timed_out)};
  co_return std::move(*done);
}

// Returns once `limit` has passed and the node's host acknowledges what it
// is sent. While it does not, the network may have gone silent: keepalive
// then drops the connection, and the waiting read fails with its error.
asio::awaitable<void> heard_past(std::chrono::milliseconds limit, int fd) {
  // The first wait lasts the full limit. After it, the timer ends only once
  // net::awaits_acknowledgement(fd) no longer holds, checked once a second.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
  while (net::awaits_acknowledgement(fd)) {
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// An exchange on `connection`, or a failure once `limit` has passed with the
// node still there but silent.
asio::awaitable<Result<Response>> answered_within(Connection& connection, std::string frame, int16_t stream,
                                                   std::chrono::milliseconds limit, std::string timed_out) {
  using namespace asio::experimental::awaitable_operators;
  // The || operator runs both operations and cancels whichever is still running when the other
  // ends. Index 1 means the timer ended first, so the exchange was cut off part-way, and request
  // then drops the connection.
  auto outcome =
      co_await (connection.exchange(std::move(frame), stream) || heard_past(limit, connection.native_handle()));
  if (outcome.index() == 1) co_return Err{std::move(timed_out)};
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<Result<std::unique_ptr<Connection>>> connect_and_sign_in(SessionSettings s) {
  auto socket = co_await net::tcp_connect(s.host, s.port, std::nullopt, net::SocketKeepalive::on);
  if (!socket) {
    co_return Err{fmt::format("cannot connect to the Cassandra node {}: {}", node_address(s.host, s.port),
                              net::socket_error_text(socket.error()))};
  }
  socket->set_option(tcp::no_delay(true));
  // The context is made even without TLS, because the stream type needs one.
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> tls_stream(std::move(*socket), *context);
  if (s.tls != TlsUse::None) {
    if (s.tls == TlsUse::Verified) {
      context->set_default_verify_paths();
      tls_stream.set_verify_mode(asio::ssl::verify_peer);
      tls_stream.set_verify_callback(asio::ssl::host_name_verification(s.host));
      boost::system::error_code not_address;
      // A literal IP address parses cleanly and is sent with no server name; only a host name goes
      // out as SNI.
      asio::ip::make_address(s.host, not_address);
      if (not_address) SSL_set_tlsext_host_name(tls_stream.native_handle(), s.host.c_str());
    } else {
      tls_stream.set_verify_mode(asio::ssl::verify_none);
    }
    auto [ec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::timed_out) co_return Err{net::silent_server_text()};
    if (ec) co_return Err{"TLS: " + ec.message()};
  }
  auto connection = std::make_unique<Connection>(std::move(context), std::move(tls_stream), s.tls != TlsUse::None);
  // Sign-in: READY after STARTUP needs no credentials, while AUTHENTICATE needs one AUTH_RESPONSE
  // that ends in AUTH_SUCCESS. A further challenge is refused, and an ERROR at either step fails
  // with the node's own text.
  int16_t stream = connection->next_stream();
  auto started = co_await connection->exchange(startup_frame(stream), stream);
  if (!started) co_return Err{std::move(started.error())};
  if (started->kind == Response::Kind::Authenticate) {
    if (s.user.empty()) {
      co_return Err{fmt::format("the Cassandra node asks for a user name and password ({})", started->text)};
    }
    stream = connection->next_stream();
    started = co_await connection->exchange(auth_response_frame(stream, s.user, s.password), stream);
    if (!started) co_return Err{std::move(started.error())};
    if (started->kind == Response::Kind::AuthChallenge) {
      co_return Err{std::string("the Cassandra node asks for more than a user name and password")};
    }
    if (started->kind == Response::Kind::AuthSuccess) co_return connection;
  }
  if (started->kind == Response::Kind::Ready) co_return connection;
  if (started->kind == Response::Kind::Error) co_return Err{std::move(started->text)};
  co_return Err{std::string("malformed reply from the Cassandra node: unexpected answer to the sign-in")};
}

}  // namespace

std::string node_address(const std::string& host, uint16_t port) {
  return fmt::format("{}:{}", net::url_host(host), port);
}

Session::Session(SessionSettings settings) : settings_(std::move(settings)) {}
Session::~Session() = default;

// unless_closed fails when close() runs before or during the attempt. Because bounded wraps
// connect_and_sign_in whole, connect_timeout covers TCP, TLS and sign-in together.
asio::awaitable<Result<std::unique_ptr<Connection>>> Session::connect_unless_closed() const {
  auto connected = co_await attempts_.unless_closed(
      bounded(connect_and_sign_in(settings_), settings_.connect_timeout, "timed out connecting to the Cassandra node"));
  if (!connected) co_return Err{std::string("connection closed")};
  co_return std::move(*connected);
}

asio::awaitable<Result<void>> Session::connect() const {
  auto turn = co_await turn_.lock();
  auto connected = co_await connect_unless_closed();
  if (!connected) co_return Err{std::move(connected.error())};
  connection_ = std::move(*connected);
  co_return Result<void>{};
}

template <class Make>
asio::awaitable<Result<Response>> Session::request(Make make_frame, std::optional<std::string> use_on_success) const {
  auto turn = co_await turn_.lock();
  std::string timed_out =
      fmt::format("the Cassandra node did not answer within {} ms", settings_.request_timeout.count());
  // A set in_exchange flag means an earlier request stopped before reading its reply, so unread
  // bytes may still be waiting; the connection is dropped instead of reused.
  if (connection_ && connection_->in_exchange) connection_.reset();
  if (!connection_) {
    auto connected = co_await connect_unless_closed();
    if (!connected) co_return Err{std::move(connected.error())};
    connection_ = std::move(*connected);
    // Only a failed exchange counts as failure here: an ERROR reply to this USE is not checked,
    // and the new connection stays in use.
    if (!use_statement_.empty()) {
      // As at opening, a keyspace that cannot be chosen again leaves the
      // session without one.
      int16_t stream = connection_->next_stream();
      auto used = co_await answered_within(*connection_, query_frame(stream, use_statement_, std::nullopt), stream,
                                           settings_.request_timeout, timed_out);
      if (!used) {
        connection_.reset();
        co_return Err{std::move(used.error())};
      }
    }
  }
  int16_t stream = connection_->next_stream();
  // Set before the exchange and cleared only once a reply is read, so a coroutine cancelled in
  // between leaves it set for the next request to see.
  connection_->in_exchange = true;
  auto reply =
      co_await answered_within(*connection_, make_frame(stream), stream, settings_.request_timeout, std::move(timed_out));
  if (!reply) {
    // The connection's state is unknown after a failed exchange.
    connection_.reset();
    co_return reply;
  }
  connection_->in_exchange = false;
  // An ERROR reply keeps the connection, since the exchange completed; only the node's text
  // becomes the failure. use_statement_ changes only after a reply without an error, so a rejected
  // keyspace is never sent again after a reconnect.
  if (reply->kind == Response::Kind::Error) co_return Err{std::move(reply->text)};
  if (use_on_success) use_statement_ = std::move(*use_on_success);
  co_return reply;
}

asio::awaitable<Result<Response>> Session::query(std::string statement, std::optional<std::string> paging_state) const {
  // The lambda refers to this coroutine's own parameters, which live in its frame until request
  // finishes.
  auto make = [&](int16_t stream) { return query_frame(stream, statement, paging_state); };
  co_return co_await request(make, std::nullopt);
}

namespace {

// The statement that chooses a keyspace. A name of letters, digits and '_'
// that starts with a letter goes as it is, so the node folds it to lower
// case; one that starts otherwise is only a name in double quotes. Anything
// else would be read as more of the statement, and is not sent.
Result<std::string> use_statement(const std::string& keyspace) {
  auto name_byte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  if (keyspace.empty() || !std::all_of(keyspace.begin(), keyspace.end(), name_byte))
    return Err{fmt::format("`{}` is not a keyspace name (letters, digits and '_' only)", keyspace)};
  char first = keyspace.front();
  bool plain = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
  // "Shop_1" gives USE Shop_1, which the node folds to shop_1. "1stats" and "_x" are quoted
  // because they start otherwise. "a-b" and "" fail earlier.
  return plain ? "USE " + keyspace : "USE \"" + keyspace + "\"";
}

}  // namespace

asio::awaitable<Result<void>> Session::use_keyspace(std::string keyspace) const {
  auto statement = use_statement(keyspace);
  if (!statement) co_return Err{std::move(statement.error())};
  auto make = [&](int16_t stream) { return query_frame(stream, *statement, std::nullopt); };
  auto used = co_await request(make, *statement);
  if (!used) co_return Err{std::move(used.error())};
  co_return Result<void>{};
}

}  // namespace korvane::db::cql
