#include "db/redis/redis_client.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>

#include "async/time_limit.h"
#include "db/decimal.h"
#include "net/tcp_connect.h"
#include "net/tcp_keepalive.h"

namespace korvane::db::redis {

namespace asio = boost::asio;
using asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;

namespace {

// Connecting, and each answer of our own that a working server gives at
// once (the sign-in, SELECT, the database count): what users of other
// engines' clients are used to waiting at most.
constexpr std::chrono::seconds kConnectTimeout{12};
constexpr std::chrono::seconds kAnswerTimeout{12};
constexpr size_t kReadChunk = 64 * 1024;
constexpr const char* kClosedWhileRunning = "the Redis connection was closed while the command ran";
constexpr const char* kClosed = "connection closed";
constexpr const char* kSignInUnanswered = "the Redis server did not answer the sign-in within 12 seconds";
constexpr const char* kSelectUnanswered = "the Redis server did not answer SELECT within 12 seconds";
constexpr const char* kConfigUnanswered = "the Redis server did not answer CONFIG GET databases within 12 seconds";

std::string tls_error_text(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (ec.category() == asio::error::get_ssl_category()) {
    // The verification failure says more than "certificate verify failed".
    return "TLS: " + text;
  }
  return text;
}

std::vector<std::string> auth_command(const ClientSettings& s) {
  std::vector<std::string> auth{"AUTH"};
  if (!s.user.empty()) auth.push_back(s.user);
  auth.push_back(s.password);
  return auth;
}

asio::awaitable<Result<std::unique_ptr<Connection>>> connect_stream(ClientSettings s,
                                                                    std::shared_ptr<OpenConnections> open) {
  auto socket = co_await net::tcp_connect(s.host, s.port, std::nullopt, net::SocketKeepalive::on);
  if (!socket) co_return Err{net::socket_error_text(socket.error())};
  socket->set_option(tcp::no_delay(true));
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  Stream stream(std::move(*socket), *context);
  if (s.tls) {
    context->set_default_verify_paths();
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(s.host));
    boost::system::error_code not_address;
    asio::ip::make_address(s.host, not_address);
    if (not_address) SSL_set_tlsext_host_name(stream.native_handle(), s.host.c_str());
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::timed_out) co_return Err{net::silent_server_text()};
    if (ec) co_return Err{tls_error_text(ec)};
  }
  auto connection = std::make_unique<Connection>(std::move(stream), s.tls, context);
  if (!connection->join(std::move(open))) co_return Err{std::string(kClosed)};
  co_return connection;
}

}  // namespace

bool OpenConnections::add(Connection* connection) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  open_.push_back(connection);
  return true;
}

void OpenConnections::remove(Connection* connection) {
  std::lock_guard lock(mutex_);
  std::erase(open_, connection);
}

void OpenConnections::close() {
  attempts.close();
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (Connection* connection : open_) connection->interrupt();
}

Connection::Connection(Stream stream, bool tls, std::shared_ptr<void> context)
    : context_(std::move(context)), stream_(std::move(stream)), tls_(tls) {}

// Leaves the open connections before the socket closes, so that an
// interrupt never reaches a descriptor that names another file.
Connection::~Connection() {
  if (open_) open_->remove(this);
}

bool Connection::join(std::shared_ptr<OpenConnections> open) {
  if (!open->add(this)) return false;
  open_ = std::move(open);
  return true;
}

void Connection::interrupt() {
  interrupted_ = true;
  // The socket object is not touched from here, only its descriptor: the
  // shutdown ends the pending read or write wherever it runs.
  int fd = stream_.next_layer().native_handle();
  linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::shutdown(fd, SHUT_RDWR);
}

std::string Connection::failure(const boost::system::error_code& ec) const {
  if (interrupted_) return kClosedWhileRunning;
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return "the Redis server closed the connection";
  return net::socket_error_text(ec);
}

void Connection::send_ahead(const std::vector<std::string>& words, std::string unanswered) {
  encode_command(words, ahead_);
  ahead_unanswered_.push_back(std::move(unanswered));
}

asio::awaitable<Result<void>> Connection::send(std::string_view bytes) {
  std::string ahead = std::move(ahead_);
  ahead_.clear();
  auto unanswered = std::move(ahead_unanswered_);
  ahead_unanswered_.clear();
  // One write, so that the commands and what goes ahead of them leave in
  // one flight.
  std::string_view out = bytes;
  if (!ahead.empty()) {
    ahead += bytes;
    out = ahead;
  }
  auto [ec, n] = tls_ ? co_await asio::async_write(stream_, asio::buffer(out), asio::as_tuple(asio::use_awaitable))
                      : co_await asio::async_write(stream_.next_layer(), asio::buffer(out),
                                                   asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err{failure(ec)};
  // The replies to what went ahead come first, in order. The first error
  // fails the call, and what follows it is never read: the connection
  // serves this call only.
  for (auto& text : unanswered) {
    auto reply = co_await within(kAnswerTimeout, read_reply());
    if (!reply) co_return Err{std::move(text)};
    if (!*reply) co_return Err{std::move(reply->error())};
    if ((*reply)->kind() == Reply::Kind::Error) co_return Err{std::string((*reply)->text())};
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Connection::settle() {
  if (ahead_unanswered_.empty()) co_return Result<void>{};
  co_return co_await send("");
}

asio::awaitable<Result<Reply>> Connection::read_reply() {
  while (true) {
    auto parsed = parser_.parse(buffer_, pos_);
    if (!parsed) co_return Err{std::move(parsed.error())};
    if (*parsed) co_return std::move(**parsed);
    // Keep only what the parser has not used yet.
    buffer_.erase(0, pos_);
    pos_ = 0;
    size_t had = buffer_.size();
    buffer_.resize(had + kReadChunk);
    auto into = asio::buffer(buffer_.data() + had, kReadChunk);
    auto [ec, n] = tls_ ? co_await stream_.async_read_some(into, asio::as_tuple(asio::use_awaitable))
                        : co_await stream_.next_layer().async_read_some(into, asio::as_tuple(asio::use_awaitable));
    buffer_.resize(had + n);
    if (ec) co_return Err{failure(ec)};
  }
}

asio::awaitable<Result<Reply>> Connection::command(std::vector<std::string> words) {
  std::string bytes;
  encode_command(words, bytes);
  auto sent = co_await send(bytes);
  if (!sent) co_return Err{std::move(sent.error())};
  auto reply = co_await read_reply();
  if (reply && reply->kind() == Reply::Kind::Error) co_return Err{std::string(reply->text())};
  co_return reply;
}

asio::awaitable<Result<Replies>> Connection::pipeline(std::vector<std::vector<std::string>> commands) {
  BigString bytes;
  for (const auto& words : commands) encode_command(words, bytes);
  co_return co_await pipeline(std::move(bytes), commands.size());
}

asio::awaitable<Result<Replies>> Connection::pipeline(BigString encoded, size_t count) {
  auto sent = co_await send(encoded);
  if (!sent) co_return Err{std::move(sent.error())};
  Replies replies;
  replies.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto reply = co_await read_reply();
    if (!reply) co_return Err{std::move(reply.error())};
    replies.push_back(std::move(*reply));
  }
  co_return replies;
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Client::reach() const {
  auto outcome = co_await open_->attempts.unless_closed(within(kConnectTimeout, connect_stream(settings, open_)));
  if (!outcome) co_return Err{std::string(kClosed)};
  if (!*outcome) co_return Err{std::string("timed out connecting to the Redis server")};
  co_return std::move(**outcome);
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Client::connect(uint64_t database, Sends sends) const {
  auto connection = co_await reach();
  if (!connection) co_return connection;
  Connection& c = **connection;
  if (!settings.password.empty()) {
    c.send_ahead(auth_command(settings), kSignInUnanswered);
    if (sends == Sends::changes && !refuses_signed_out) {
      if (auto signed_in = co_await c.settle(); !signed_in) co_return Err{std::move(signed_in.error())};
    }
  }
  // A fresh connection starts on database 0.
  if (database != 0) {
    c.send_ahead({"SELECT", std::to_string(database)}, kSelectUnanswered);
    bool surely_taken =
        database_count_told && database_count > 0 && database < static_cast<uint64_t>(database_count);
    if (sends == Sends::changes && !surely_taken) {
      if (auto selected = co_await c.settle(); !selected) co_return Err{std::move(selected.error())};
    }
  }
  co_return connection;
}

asio::awaitable<Result<std::shared_ptr<Client>>> open_client(const ConnectionSettings& s) {
  auto mode = tls_mode(s.ssl_mode);
  if (!mode) co_return Err{std::move(mode.error())};
  auto client = std::make_shared<Client>();
  // The client always verifies what it encrypts.
  client->settings = ClientSettings{.host = s.host,
                                    .port = s.port,
                                    .tls = *mode == TlsMode::Required || *mode == TlsMode::Verified,
                                    .user = s.user,
                                    .password = s.password};
  auto connection = co_await client->reach();
  if (!connection) co_return Err{std::move(connection.error())};
  // One flight: a PING before the sign-in tells whether the server refuses
  // a connection that has not signed in, then the sign-in, then the count.
  const bool signs_in = !client->settings.password.empty();
  std::vector<std::vector<std::string>> first;
  if (signs_in) {
    first.push_back({"PING"});
    first.push_back(auth_command(client->settings));
  }
  first.push_back({"CONFIG", "GET", "databases"});
  auto answered = co_await within(kAnswerTimeout, (*connection)->pipeline(std::move(first)));
  if (!answered) co_return Err{std::string(signs_in ? kSignInUnanswered : kConfigUnanswered)};
  // Only connecting and the sign-in can fail the open: without a sign-in, a
  // connection that fails now is for the first command to show.
  if (!*answered && signs_in) co_return Err{std::move(answered->error())};
  if (!*answered) co_return client;
  const Replies& replies = **answered;
  if (signs_in) {
    if (replies[1].kind() == Reply::Kind::Error) co_return Err{std::string(replies[1].text())};
    client->refuses_signed_out =
        replies[0].kind() == Reply::Kind::Error && replies[0].text().starts_with("NOAUTH");
  }
  // A server that refuses CONFIG (or answers oddly) has the usual 16.
  const Reply& config = replies.back();
  if (config.kind() == Reply::Kind::Array && config.size() >= 2 && config[1].kind() == Reply::Kind::Bulk) {
    if (auto count = parse_i64(config[1].text())) {
      client->database_count = *count;
      client->database_count_told = true;
    }
  }
  co_return client;
}

}  // namespace korvane::db::redis
