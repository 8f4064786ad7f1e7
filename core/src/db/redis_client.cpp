/*
 * Opens Redis connections and exchanges commands over them. connect_and_sign_in dials TCP,
 * optionally runs a verified TLS handshake, registers the Connection with the client's
 * OpenConnections and sends AUTH; Client::connect bounds all of it by kConnectTimeout. A
 * Connection writes encoded commands whole and reads replies through read_reply. read_reply feeds
 * a growing buffer to the connection's lasting ReplyParser, so the replies of a pipeline are taken
 * in order from one stream. OpenConnections is guarded by a mutex so that Client::close can
 * interrupt registered connections from another thread. open_client builds the client, proves the
 * settings with one connection and asks for the database count.
 */
#include "db/redis_client.h"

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

namespace korvane::db::redis {

namespace asio = boost::asio;
using asio::ip::tcp;
using Stream = asio::ssl::stream<tcp::socket>;

namespace {

// Connecting and signing in, and each step of our own that a working server
// answers at once (the database count, SELECT): what users of other
// engines' clients are used to waiting at most.
constexpr std::chrono::seconds kConnectTimeout{12};
constexpr std::chrono::seconds kAnswerTimeout{12};
constexpr size_t kReadChunk = 64 * 1024;
constexpr const char* kClosedWhileRunning = "the Redis connection was closed while the command ran";

std::string tls_error_text(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (ec.category() == asio::error::get_ssl_category()) {
    // The verification failure says more than "certificate verify failed".
    return "TLS: " + text;
  }
  return text;
}

// `connected` goes true once the connection stands and only the sign-in is
// left.
asio::awaitable<Result<std::unique_ptr<Connection>>> connect_and_sign_in(ClientSettings s,
                                                                         std::shared_ptr<OpenConnections> open,
                                                                         bool& connected) {
  auto socket = co_await net::tcp_connect(s.host, s.port);
  if (!socket) co_return Err{socket.error().message()};
  // Turns off Nagle's algorithm so that small commands go out at once instead of waiting to be
  // merged.
  socket->set_option(tcp::no_delay(true));
  // The context is shared with the Connection so that it outlives the stream built on it; a plain
  // connection still wraps its socket in an ssl stream and then uses only the lower layer.
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  Stream stream(std::move(*socket), *context);
  if (s.tls) {
    context->set_default_verify_paths();
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(s.host));
    boost::system::error_code not_address;
    // make_address succeeds on an IP literal and leaves not_address clear, so SNI is set only for
    // host names.
    asio::ip::make_address(s.host, not_address);
    if (not_address) SSL_set_tlsext_host_name(stream.native_handle(), s.host.c_str());
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Err{tls_error_text(ec)};
  }
  auto connection = std::make_unique<Connection>(std::move(stream), s.tls, context);
  // Joining before AUTH lets a close during the sign-in interrupt it; a client closed already
  // refuses the connection.
  if (!connection->join(std::move(open))) co_return Err{std::string("connection closed")};
  // From here on, a timeout is blamed on the sign-in rather than on connecting.
  connected = true;
  if (!s.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    // Sends AUTH user password when a user is set, and AUTH password otherwise.
    if (!s.user.empty()) auth.push_back(s.user);
    auth.push_back(s.password);
    auto signed_in = co_await connection->command(std::move(auth));
    if (!signed_in) co_return Err{std::move(signed_in.error())};
  }
  co_return connection;
}

}  // namespace

bool OpenConnections::add(Connection* connection) {
  std::lock_guard lock(mutex_);
  // After close() no connection is added, so none is left out of the interrupt.
  if (closed_) return false;
  open_.push_back(connection);
  return true;
}

void OpenConnections::remove(Connection* connection) {
  std::lock_guard lock(mutex_);
  std::erase(open_, connection);
}

void OpenConnections::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  // Runs under the lock, so a connection being destroyed waits in remove() and is not interrupted
  // after its descriptor closed.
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
  // Set first so that failure() reports the end as a close on our side rather than the server's
  // doing.
  interrupted_ = true;
  // The socket object is not touched from here, only its descriptor: the
  // shutdown ends the pending read or write wherever it runs.
  int fd = stream_.next_layer().native_handle();
  // A zero linger turns the close into a reset instead of a graceful end.
  linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::shutdown(fd, SHUT_RDWR);
}

std::string Connection::failure(const boost::system::error_code& ec) const {
  if (interrupted_) return kClosedWhileRunning;
  // stream_truncated is how TLS reports a peer that closed without close_notify.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return "the Redis server closed the connection";
  return ec.message();
}

asio::awaitable<Result<void>> Connection::write(const std::string& bytes) {
  // Without TLS the bytes go straight to the socket; async_write either sends every byte or fails.
  auto [ec, n] = tls_ ? co_await asio::async_write(stream_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable))
                      : co_await asio::async_write(stream_.next_layer(), asio::buffer(bytes),
                                                   asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err{failure(ec)};
  co_return Result<void>{};
}

asio::awaitable<Result<Reply>> Connection::read_reply() {
  while (true) {
    auto parsed = parser_.parse(buffer_, pos_);
    if (!parsed) co_return Err{std::move(parsed.error())};
    // A complete reply returns at once and leaves the bytes of later replies in buffer_ at pos_,
    // which lets pipeline read replies back to back.
    if (*parsed) co_return std::move(**parsed);
    // Keep only what the parser has not used yet.
    buffer_.erase(0, pos_);
    pos_ = 0;
    size_t had = buffer_.size();
    // Grows the buffer by one chunk and reads into its tail, and the resize to had + n then drops
    // the unused part: with 10 unparsed bytes and a 300-byte read, 310 remain.
    buffer_.resize(had + kReadChunk);
    auto into = asio::buffer(buffer_.data() + had, kReadChunk);
    auto [ec, n] = tls_ ? co_await stream_.async_read_some(into, asio::as_tuple(asio::use_awaitable))
                        : co_await stream_.next_layer().async_read_some(into, asio::as_tuple(asio::use_awaitable));
    buffer_.resize(had + n);
    // Bytes received before an error are kept, but the error still ends the read.
    if (ec) co_return Err{failure(ec)};
  }
}

asio::awaitable<Result<Reply>> Connection::command(std::vector<std::string> words) {
  std::string bytes;
  encode_command(words, bytes);
  auto written = co_await write(bytes);
  if (!written) co_return Err{std::move(written.error())};
  auto reply = co_await read_reply();
  // Only the top-level kind is checked, so an error nested inside an array stays part of the
  // reply.
  if (reply && reply->kind() == Reply::Kind::Error) co_return Err{std::string(reply->text())};
  co_return reply;
}

asio::awaitable<Result<std::vector<Reply>>> Connection::pipeline(std::vector<std::vector<std::string>> commands) {
  std::string bytes;
  for (const auto& words : commands) encode_command(words, bytes);
  // The count tells how many replies to read after the single write.
  co_return co_await pipeline(std::move(bytes), commands.size());
}

asio::awaitable<Result<std::vector<Reply>>> Connection::pipeline(std::string encoded, size_t count) {
  auto written = co_await write(encoded);
  if (!written) co_return Err{std::move(written.error())};
  std::vector<Reply> replies;
  replies.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto reply = co_await read_reply();
    // A failed read discards the replies gathered so far.
    if (!reply) co_return Err{std::move(reply.error())};
    replies.push_back(std::move(*reply));
  }
  co_return replies;
}

asio::awaitable<Result<void>> Connection::select_db(uint64_t index) {
  std::vector<std::string> select{"SELECT", std::to_string(index)};
  // An empty result from within is reported as a timeout; otherwise the command's own result
  // counts, and its error reply is already a failure.
  auto selected = co_await within(kAnswerTimeout, command(std::move(select)));
  if (!selected) co_return Err{std::string("the Redis server did not answer SELECT within 12 seconds")};
  if (!*selected) co_return Err{std::move(selected->error())};
  co_return Result<void>{};
}

asio::awaitable<Result<std::unique_ptr<Connection>>> Client::connect() const {
  bool connected = false;
  // The coroutine writes connected while it runs, so after a timeout it tells which stage was
  // reached.
  auto signed_in = co_await within(kConnectTimeout, connect_and_sign_in(settings, open_, connected));
  if (!signed_in) {
    co_return Err{std::string(connected ? "the Redis server did not answer the sign-in within 12 seconds"
                                        : "timed out connecting to the Redis server")};
  }
  co_return std::move(*signed_in);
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
  auto connection = co_await client->connect();
  if (!connection) co_return Err{std::move(connection.error())};
  // A server that refuses CONFIG (or answers oddly) has the usual 16.
  std::vector<std::string> ask{"CONFIG", "GET", "databases"};
  auto answered = co_await within(kAnswerTimeout, (*connection)->command(std::move(ask)));
  if (!answered) co_return Err{std::string("the Redis server did not answer CONFIG GET databases within 12 seconds")};
  auto& config = *answered;
  // CONFIG GET answers name-value pairs, so the count is the second element: [databases, 32] gives
  // 32, and a text that does not parse keeps 16.
  if (config && config->kind() == Reply::Kind::Array && config->size() >= 2 &&
      (*config)[1].kind() == Reply::Kind::Bulk) {
    if (auto count = parse_i64((*config)[1].text())) client->database_count = *count;
  }
  co_return client;
}

}  // namespace korvane::db::redis
