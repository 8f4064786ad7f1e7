/*
 * Implements a SQL Server client over TDS on an Asio socket. Connection frames packets, optionally
 * through an OpenSSL memory-BIO pair, so that TLS records travel inside pre-login packets until
 * the handshake ends and wrap every packet after it. connect_and_log_in runs the steps in a fixed
 * order: pre-login, TLS if the server encrypts, then Login7. A shared Client::State holds the
 * connection, a one-slot channel used as a lock, and the settings needed to log in again. Each
 * call takes the lock through Locked, runs batches through exchange and run_batch (one send, then
 * one full read_reply), and turns the first result set into query results or listings.
 */
#include "db/mssql/mssql.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>

#include "async/time_limit.h"
#include "db/connect_attempts.h"
#include "db/decimal.h"
#include "db/mssql/tds_protocol.h"
#include "db/mssql/tds_tokens.h"
#include "net/tcp_connect.h"
#include "net/tcp_keepalive.h"

namespace korvane::db::mssql {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Bounds the whole of connecting, pre-login, TLS and login together; log_in applies it through
// within().
constexpr std::chrono::seconds kLoginTimeout{12};
// Packet size used by packetize until the server announces another through a packet-size
// ENVCHANGE; it is also the size requested in Login7.
constexpr uint32_t kPacketSize = 4096;
// Bytes asked for per socket read; the same buffer then receives SSL_read's decrypted output.
constexpr size_t kReadChunk = 64 * 1024;
// The rendered cells one result keeps at most (a query without a row limit
// on a huge table fails rather than exhausting memory).
constexpr size_t kMaxResultBytes = size_t{256} << 20;

// Read back through cell_at(row, 0); rows whose name is null are skipped.
constexpr const char* kDatabases = "SELECT name FROM sys.databases ORDER BY name";
// Yields schema, name, row count and a view flag. Tables take their count from the partitions of
// the heap or clustered index (index_id 0 or 1); views carry -1 and 1. ORDER BY 1, 2 sorts tables
// and views together by schema, then name.
constexpr const char* kTables =
    "SELECT s.name, t.name, MAX(p.rows), 0 FROM sys.tables t                      JOIN sys.schemas s ON s.schema_id = "
    "t.schema_id                      LEFT JOIN sys.partitions p ON p.object_id = t.object_id AND p.index_id IN "
    "(0,1)                      GROUP BY s.name, t.name                      UNION ALL SELECT s.name, v.name, -1, 1 "
    "FROM sys.views v                      JOIN sys.schemas s ON s.schema_id = v.schema_id                      ORDER "
    "BY 1, 2";
// Names are compared as N'…' literals: a plain '…' literal is read in the
// database's code page, so names outside it would never match.
constexpr const char* kColumns =
    "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.IS_NULLABLE, c.COLUMN_DEFAULT,                    CASE WHEN pk.COLUMN_NAME "
    "IS NULL THEN 0 ELSE 1 END                  FROM INFORMATION_SCHEMA.COLUMNS c                  LEFT JOIN (      "
    "              SELECT ku.TABLE_SCHEMA, ku.TABLE_NAME, ku.COLUMN_NAME                    FROM "
    "INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc                    JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE ku ON "
    "tc.CONSTRAINT_NAME = ku.CONSTRAINT_NAME                    WHERE tc.CONSTRAINT_TYPE = 'PRIMARY KEY'          "
    "        ) pk ON pk.TABLE_SCHEMA = c.TABLE_SCHEMA AND pk.TABLE_NAME = c.TABLE_NAME AND pk.COLUMN_NAME = "
    "c.COLUMN_NAME                  WHERE c.TABLE_SCHEMA = N'{}' AND c.TABLE_NAME = N'{}' ORDER BY "
    "c.ORDINAL_POSITION";

// Deleter that lets unique_ptr free the SSL_CTX.
struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
// Deleter for the SSL object; freeing it also frees the BIOs attached by SSL_set_bio.
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

// Takes the earliest queued OpenSSL error, then clears the rest so a later call does not report a
// stale one. An empty queue still yields a generic TLS message.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "TLS: handshake failed";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string("TLS: ") + text;
}

}  // namespace

// One TDS connection. Until the TLS handshake is done, packets go as they
// are (the handshake's records travel inside pre-login packets); after it,
// every byte goes through TLS.
class Connection {
 public:
  explicit Connection(tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<Result<void>> start_tls(const std::string& host, bool verify);
  asio::awaitable<Result<void>> send(tds::PacketType type, std::string_view payload);
  // Reads one whole reply, giving its tokens to `on_token`. The reply is
  // always read to its end; the first error the server reported is then the
  // failure.
  asio::awaitable<Result<void>> read_reply(const std::function<Result<void>(tds::Token&)>& on_token);

  // The payload of one whole message (the pre-login answer).
  asio::awaitable<Result<std::string>> read_message();

  // The id from the last begin-transaction ENVCHANGE, or 0 after a commit or rollback; it goes
  // into every batch's transaction header.
  uint64_t transaction() const { return transaction_; }
  // Whether a reply failed part-way (the connection's stream is lost).
  bool broken() const { return broken_; }
  // Whether keepalive dropped the connection on a network gone silent: the
  // server is gone from it, so the next call logs in again.
  bool went_silent() const { return went_silent_; }

 private:
  // Writes every byte or fails, as async_write does.
  asio::awaitable<Result<void>> write_raw(std::string_view bytes);
  // Sends whatever OpenSSL has queued in out_.
  asio::awaitable<Result<void>> flush_tls();
  // Reads once from the socket and appends plain bytes to inbound_.
  asio::awaitable<Result<void>> fill();
  // Returns the next whole packet from inbound_, reading more as needed.
  asio::awaitable<Result<std::pair<tds::PacketHeader, std::string>>> read_packet();
  // The error of a failed read or write.
  std::string socket_failure(const boost::system::error_code& ec);

  tcp::socket socket_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  // Set only after a successful handshake. It switches fill, send and flush_tls from plain packets
  // to TLS records.
  bool encrypted_ = false;
  // Plain bytes read; those before inbound_pos_ are taken as packets
  // already (dropped at the next read, not at every packet).
  std::string inbound_;
  // Index of the first unread byte in inbound_; fill compacts the buffer, so consumed bytes are
  // erased once per read rather than once per packet.
  size_t inbound_pos_ = 0;
  // Accepted from the server only within 512..32767 (see read_reply).
  uint32_t packet_size_ = kPacketSize;
  uint64_t transaction_ = 0;
  // Set at the start of each read_reply and cleared only when it reaches the end of the message.
  bool broken_ = false;
  bool went_silent_ = false;
};

// A peer close gets its own message. A keepalive timeout also sets went_silent_, so the next
// exchange logs in again.
std::string Connection::socket_failure(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return "the SQL Server closed the connection";
  if (ec == asio::error::timed_out) went_silent_ = true;
  return net::socket_error_text(ec);
}

asio::awaitable<Result<void>> Connection::write_raw(std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err{socket_failure(ec)};
  co_return Result<void>{};
}

// Drains every record OpenSSL wrote to out_ (handshake, data or alerts) into one write. Before
// encryption, the records are wrapped in PreLogin packets because the handshake travels inside the
// pre-login exchange; after it, raw TLS records go to the socket. When nothing is queued, nothing
// is written.
asio::awaitable<Result<void>> Connection::flush_tls() {
  char chunk[16384];
  std::string pending;
  int n = 0;
  while ((n = BIO_read(out_, chunk, sizeof chunk)) > 0) pending.append(chunk, static_cast<size_t>(n));
  if (pending.empty()) co_return Result<void>{};
  if (encrypted_) co_return co_await write_raw(pending);
  co_return co_await write_raw(tds::packetize(tds::PacketType::PreLogin, pending, packet_size_));
}

asio::awaitable<Result<void>> Connection::fill() {
  // Drops the packets already taken before reading, so inbound_ only grows by what is still
  // unread.
  inbound_.erase(0, inbound_pos_);
  inbound_pos_ = 0;
  std::string chunk(kReadChunk, '\0');
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err{socket_failure(ec)};
  if (!encrypted_) {
    inbound_.append(chunk.data(), n);
    co_return Result<void>{};
  }
  // Ciphertext goes into the read BIO; SSL_read then returns as much plaintext as the whole
  // records now buffered allow.
  BIO_write(in_, chunk.data(), static_cast<int>(n));
  while (true) {
    int got = SSL_read(ssl_.get(), chunk.data(), static_cast<int>(chunk.size()));
    if (got > 0) {
      inbound_.append(chunk.data(), static_cast<size_t>(got));
      continue;
    }
    int error = SSL_get_error(ssl_.get(), got);
    // WANT_READ means OpenSSL needs more ciphertext: everything decryptable so far has been
    // appended.
    if (error == SSL_ERROR_WANT_READ) break;
    if (error == SSL_ERROR_ZERO_RETURN) co_return Err{std::string("the SQL Server closed the connection")};
    co_return Err{openssl_error_text()};
  }
  // Reading can leave records for OpenSSL to send, so they are flushed before returning.
  co_return co_await flush_tls();
}

asio::awaitable<Result<std::pair<tds::PacketHeader, std::string>>> Connection::read_packet() {
  // First waits for a complete header, since read_header reads its first bytes unchecked.
  while (inbound_.size() - inbound_pos_ < tds::kHeaderSize) {
    auto filled = co_await fill();
    if (!filled) co_return Err{std::move(filled.error())};
  }
  auto header = tds::read_header(std::string_view(inbound_).substr(inbound_pos_));
  if (!header) co_return Err{std::move(header.error())};
  // header->length counts the header too. For example, length 4096 means 4096 buffered bytes and a
  // payload of 4088.
  while (inbound_.size() - inbound_pos_ < header->length) {
    auto filled = co_await fill();
    if (!filled) co_return Err{std::move(filled.error())};
  }
  std::string payload = inbound_.substr(inbound_pos_ + tds::kHeaderSize, header->length - tds::kHeaderSize);
  inbound_pos_ += header->length;
  co_return std::pair{*header, std::move(payload)};
}

// The whole message is cut into packets at the current packet_size_. When encrypted, it passes
// through SSL_write into the memory BIO and flush_tls puts the records on the socket.
asio::awaitable<Result<void>> Connection::send(tds::PacketType type, std::string_view payload) {
  std::string packets = tds::packetize(type, payload, packet_size_);
  if (!encrypted_) co_return co_await write_raw(packets);
  if (SSL_write(ssl_.get(), packets.data(), static_cast<int>(packets.size())) <= 0) co_return Err{openssl_error_text()};
  co_return co_await flush_tls();
}

// Sets up a TLS 1.2 client over memory BIOs and runs the handshake by hand. Each round, OpenSSL's
// output is flushed as PreLogin packets. When OpenSSL wants more input, one server packet is read
// and its payload fed in. encrypted_ stays false throughout, so read_packet still sees plain TDS
// framing.
asio::awaitable<Result<void>> Connection::start_tls(const std::string& host, bool verify) {
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_) co_return Err{openssl_error_text()};
  // Servers speak TLS 1.2 inside the pre-login exchange.
  SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_2_VERSION);
  // Verification uses OpenSSL's default trust store only when verify is on.
  if (verify) SSL_CTX_set_default_verify_paths(ctx_.get());
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_) co_return Err{openssl_error_text()};
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl_.get(), in_, out_);
  SSL_set_connect_state(ssl_.get());
  boost::system::error_code not_address;
  // make_address fails for host names. That error decides between sending SNI and matching the
  // certificate's host name, or matching it against an IP address (literal IPs get no SNI).
  asio::ip::make_address(host, not_address);
  if (not_address) SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
  if (verify) {
    SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    if (not_address)
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    else
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_verify(ssl_.get(), SSL_VERIFY_NONE, nullptr);
  }
  while (true) {
    int done = SSL_do_handshake(ssl_.get());
    auto flushed = co_await flush_tls();
    if (!flushed) co_return flushed;
    if (done == 1) break;
    // Any outcome other than needing more input ends the handshake. A failed certificate check is
    // reported by its own verify reason instead of the generic queue text.
    if (SSL_get_error(ssl_.get(), done) != SSL_ERROR_WANT_READ) {
      long verified = SSL_get_verify_result(ssl_.get());
      if (verify && verified != X509_V_OK) {
        ERR_clear_error();
        co_return Err{std::string("TLS: certificate verify failed: ") + X509_verify_cert_error_string(verified)};
      }
      co_return Err{openssl_error_text()};
    }
    auto packet = co_await read_packet();
    if (!packet) co_return Err{std::move(packet.error())};
    // The server's pre-login packet payload is its TLS records, handed to OpenSSL as ciphertext.
    BIO_write(in_, packet->second.data(), static_cast<int>(packet->second.size()));
  }
  // From here on, every packet in both directions goes through TLS.
  encrypted_ = true;
  co_return Result<void>{};
}

// Joins packet payloads until one carries end-of-message. The 64 KiB cap is checked after each
// packet, so at most one packet beyond it is read before failing.
asio::awaitable<Result<std::string>> Connection::read_message() {
  constexpr size_t kMaxPreLogin = 64 * 1024;
  std::string message;
  while (true) {
    auto packet = co_await read_packet();
    if (!packet) co_return Err{std::move(packet.error())};
    message += packet->second;
    if (message.size() > kMaxPreLogin) co_return Err{std::string("the SQL Server pre-login answer is too long")};
    if (packet->first.status & tds::kStatusEndOfMessage) co_return message;
  }
}

asio::awaitable<Result<void>> Connection::read_reply(const std::function<Result<void>(tds::Token&)>& on_token) {
  // Cleared once the reply has been read to its end.
  broken_ = true;
  tds::TokenReader reader;
  std::optional<std::string> server_error;
  std::optional<std::string> own_error;
  while (true) {
    auto packet = co_await read_packet();
    if (!packet) co_return Err{std::move(packet.error())};
    auto& [header, payload] = *packet;
    // Only reply packets may arrive while reading a reply; anything else fails it.
    if (header.type != static_cast<uint8_t>(tds::PacketType::Reply))
      co_return Err{fmt::format("unexpected TDS packet type 0x{:02x} in a reply", header.type)};
    reader.feed(payload);
    // Drains every complete token in what has been fed; a token split across packets waits for the
    // next packet.
    while (true) {
      auto token = reader.next();
      if (!token) co_return Err{std::move(token.error())};
      if (!*token) break;
      if (auto* change = std::get_if<tds::EnvChangeToken>(&**token)) {
        if (change->kind == tds::kEnvPacketSize) {
          // The new size arrives as UTF-16LE text and is ignored when it does not parse or falls
          // outside 512..32767.
          auto size = parse_i64(tds::from_utf16le(change->new_value));
          if (size && *size >= 512 && *size <= 32767) packet_size_ = static_cast<uint32_t>(*size);
        } else if (change->kind == tds::kEnvBeginTransaction && change->new_value.size() == 8) {
          transaction_ = 0;
          // The 8-byte descriptor is little-endian, so it is built from byte 7 down. For example,
          // bytes 2A 00 00 00 00 00 00 00 give 42.
          for (int i = 7; i >= 0; --i) transaction_ = (transaction_ << 8) | static_cast<uint8_t>(change->new_value[i]);
        } else if (change->kind == tds::kEnvCommitTransaction || change->kind == tds::kEnvRollbackTransaction) {
          transaction_ = 0;
        }
      }
      if (auto* message = std::get_if<tds::MessageToken>(&**token)) {
        // Only the first server error is kept. Message tokens never reach on_token, but ENVCHANGE
        // tokens do after being applied.
        if (message->error && !server_error) server_error = message->text;
        continue;
      }
      if (own_error) continue;  // read on to the end; nothing more is kept
      auto taken = on_token(**token);
      // After the callback fails, tokens are still read to the end of the message so the next
      // reply starts cleanly, but no longer handed over.
      if (!taken) own_error = std::move(taken.error());
    }
    if (header.status & tds::kStatusEndOfMessage) {
      // The last packet must close its last token; otherwise the reply is incomplete.
      if (reader.has_partial_token()) co_return Err{std::string("the SQL Server reply ended inside a token")};
      break;
    }
  }
  broken_ = false;
  // A server-reported error takes precedence over the callback's own error.
  if (server_error) co_return Err{std::move(*server_error)};
  if (own_error) co_return Err{std::move(*own_error)};
  co_return Result<void>{};
}

namespace {

asio::awaitable<Result<std::unique_ptr<Connection>>> connect_and_log_in(ConnectionSettings s, TlsMode mode) {
  // The socket carries TCP keepalive, whose timeout surfaces as went_silent().
  auto socket = co_await net::tcp_connect(s.host, s.port, std::nullopt, net::SocketKeepalive::on);
  if (!socket) co_return Err{net::socket_error_text(socket.error())};
  boost::system::error_code ignored;
  // Disables Nagle's delay for small request packets; a failure to set it is ignored.
  socket->set_option(tcp::no_delay(true), ignored);
  auto c = std::make_unique<Connection>(std::move(*socket));

  // Asks for encryption unless the mode is Off. The server's answer decides, and both mismatches
  // below fail rather than silently falling back.
  const auto wanted = mode == TlsMode::Off ? tds::Encryption::NotSupported : tds::Encryption::On;
  auto sent = co_await c->send(tds::PacketType::PreLogin, tds::prelogin_payload(wanted));
  if (!sent) co_return Err{std::move(sent.error())};
  auto answer = co_await c->read_message();
  if (!answer) co_return Err{std::move(answer.error())};
  auto offered = tds::prelogin_encryption(*answer);
  if (!offered) co_return Err{std::move(offered.error())};
  // On and Required both mean the server will run TLS.
  const bool server_encrypts = *offered == tds::Encryption::On || *offered == tds::Encryption::Required;
  if (mode == TlsMode::Off && server_encrypts)
    co_return Err{std::string("the SQL Server requires encryption, but the TLS mode is \"disable\"")};
  if (mode != TlsMode::Off && !server_encrypts)
    co_return Err{std::string("the SQL Server does not support encryption, but encryption was required")};
  if (server_encrypts) {
    auto secured = co_await c->start_tls(s.host, mode == TlsMode::Verified);
    if (!secured) co_return Err{std::move(secured.error())};
  }

  // The packet size requested here matches the one the connection starts with.
  tds::Login login{.user = s.user, .password = s.password, .server_name = s.host, .database = s.database,
                   .packet_size = kPacketSize};
  sent = co_await c->send(tds::PacketType::Login7, tds::login7_payload(login));
  if (!sent) co_return Err{std::move(sent.error())};
  bool acknowledged = false;
  auto logged_in = co_await c->read_reply([&](tds::Token& token) {
    if (std::holds_alternative<tds::LoginAckToken>(token)) acknowledged = true;
    return Result<void>{};
  });
  if (!logged_in) co_return Err{std::move(logged_in.error())};
  // A reply without errors but without a LOGINACK token still fails the login.
  if (!acknowledged) co_return Err{std::string("the SQL Server did not acknowledge the login")};
  co_return c;
}

// Connecting and logging in, bounded as a whole.
asio::awaitable<Result<std::unique_ptr<Connection>>> log_in(ConnectionSettings settings, TlsMode mode) {
  // An empty outer result means the time ran out; an inner error is passed on as it is.
  auto logged_in = co_await within(kLoginTimeout, connect_and_log_in(std::move(settings), mode));
  if (!logged_in) co_return Err{std::string("timed out logging in to the SQL Server")};
  co_return std::move(*logged_in);
}

}  // namespace

struct Client::State {
  // A channel with room for one item is the lock: sending takes it (and
  // waits while it is taken), receiving gives it back. The concurrent kind,
  // as callers run on any of the runtime's threads.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> gate;
  // Replaced when exchange logs in again after a silent network.
  std::unique_ptr<Connection> connection;
  // Set while an exchange is under way: a call dropped in the middle leaves
  // the reply half read, and the connection must not be used again.
  bool in_exchange = false;
  // What the connection was made with, to make it again once keepalive
  // dropped it.
  ConnectionSettings settings;
  TlsMode mode;
  // Lets close() end a repeated log-in and refuse later ones.
  ConnectAttempts attempts;

  // The gate gets capacity 1, so exactly one send may sit in it; that held item is the lock.
  State(asio::any_io_executor executor, std::unique_ptr<Connection> c, ConnectionSettings s, TlsMode m)
      : gate(executor, 1), connection(std::move(c)), settings(std::move(s)), mode(m) {}
};

Client::Client(asio::any_io_executor executor, std::unique_ptr<Connection> connection, ConnectionSettings settings,
               TlsMode mode)
    : state_(std::make_unique<State>(std::move(executor), std::move(connection), std::move(settings), mode)) {}
Client::~Client() = default;

void Client::close() { state_->attempts.close(); }

namespace {

// Holds a client's lock until destroyed.
class Locked {
 public:
  // async_send waits while the channel already holds its one item. The shared_ptr keeps the Client
  // alive as long as the lock is held.
  static asio::awaitable<Locked> take(std::shared_ptr<Client> client) {
    co_await client->state().gate.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return Locked(std::move(client));
  }
  // The moved-from object has no client, so only one of the pair releases the lock.
  Locked(Locked&& other) noexcept : client_(std::move(other.client_)) {}
  ~Locked() {
    // Removing the one item frees the slot, letting the next waiting take proceed.
    if (client_) client_->state().gate.try_receive([](boost::system::error_code) {});
  }
  Client::State& state() { return client_->state(); }

 private:
  explicit Locked(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  std::shared_ptr<Client> client_;
};

// The first result set: names and type names, rows up to the limit, and whether rows past it were
// dropped.
struct FirstResultSet {
  std::vector<std::string> columns;
  std::vector<std::string> column_types;
  TextRows rows;
  bool truncated = false;
};

// Runs one batch as a send followed by a full read_reply on the client's connection. The caller
// must hold the lock.
asio::awaitable<Result<void>> exchange(Client::State& state, const std::string& batch,
                                       const std::function<Result<void>(tds::Token&)>& on_token) {
  if (state.connection->went_silent()) {
    // The call that found the network silent failed with it; this one
    // works once the network is back.
    auto again = co_await state.attempts.unless_closed(log_in(state.settings, state.mode));
    // An empty outer result means close() ended the attempt; an inner error is the login's own.
    if (!again) co_return Err{std::string("connection closed")};
    if (!*again) co_return Err{std::move(again->error())};
    state.connection = std::move(**again);
    // A new connection has no half-read reply, so the old flag no longer applies.
    state.in_exchange = false;
  }
  // in_exchange still set means an earlier call stopped between sending and the end of the reply;
  // that includes a failed send, which leaves the flag set. broken means a reply failed part-way.
  // Either way, the stream position is unknown.
  if (state.in_exchange || state.connection->broken())
    co_return Err{std::string("the SQL Server connection was left in the middle of a reply; open it again")};
  state.in_exchange = true;
  Connection& c = *state.connection;
  // The batch carries the current transaction id, so it runs inside a transaction the connection
  // has open.
  auto sent = co_await c.send(tds::PacketType::SqlBatch, tds::batch_payload(batch, c.transaction()));
  if (!sent) co_return sent;
  auto read = co_await c.read_reply(on_token);
  state.in_exchange = false;
  co_return read;
}

// "USE [database]" when one is named, then the batch; up to `max_rows` rows
// of its first result set are kept.
asio::awaitable<Result<FirstResultSet>> run_batch(Locked& locked, const std::string& database, const std::string& batch,
                                                  uint32_t max_rows = UINT32_MAX) {
  Client::State& state = locked.state();
  auto ignore = [](tds::Token&) { return Result<void>{}; };
  if (!database.empty()) {
    // ']' is doubled inside the bracketed name; for example, a]b becomes USE [a]]b]. It runs as
    // its own exchange, so a failed USE stops before the batch.
    std::string use = "USE [";
    for (char ch : database) {
      use += ch;
      if (ch == ']') use += ']';
    }
    use += "]";
    auto used = co_await exchange(state, use, ignore);
    if (!used) co_return Err{std::move(used.error())};
  }
  FirstResultSet out;
  std::vector<tds::Column> columns;
  int result_sets = 0;
  size_t kept_bytes = 0;
  auto on_token = [&](tds::Token& token) -> Result<void> {
    if (auto* metadata = std::get_if<tds::ColumnsToken>(&token)) {
      // Metadata with no columns does not count as a result set; only the first real set's rows
      // are kept.
      if (!metadata->columns.empty()) ++result_sets;
      if (result_sets == 1 && columns.empty()) columns = std::move(metadata->columns);
      return Result<void>{};
    }
    auto* row = std::get_if<tds::RowToken>(&token);
    if (!row || result_sets != 1) return Result<void>{};
    // Names and types are copied at the first kept row, so a first result set with no rows returns
    // no column names.
    if (out.columns.empty() && !columns.empty()) {
      for (const auto& column : columns) {
        out.columns.push_back(column.name);
        out.column_types.push_back(tds::type_name(column.type));
      }
    }
    // Rows past max_rows are counted as truncation and not rendered.
    if (out.rows.size() >= max_rows) {
      out.truncated = true;
      return Result<void>{};
    }
    std::vector<Cell> cells;
    cells.reserve(columns.size());
    // Stops at the shorter of metadata and row values.
    for (size_t i = 0; i < columns.size() && i < row->values.size(); ++i) {
      cells.push_back(tds::cell_text(columns[i].type, row->values[i]));
      if (cells.back()) kept_bytes += cells.back()->size();
    }
    // The size counts rendered cell text across all kept rows. Failing here makes read_reply skip
    // the rest of the reply while still reading it to the end.
    if (kept_bytes > kMaxResultBytes)
      return Err{fmt::format("the SQL Server result is larger than {} MiB", kMaxResultBytes >> 20)};
    out.rows.push_back(std::move(cells));
    return Result<void>{};
  };
  auto ran = co_await exchange(state, batch, on_token);
  if (!ran) co_return Err{std::move(ran.error())};
  co_return out;
}

asio::awaitable<Result<DbQueryResult>> query(std::shared_ptr<Client> client, std::string database, std::string batch,
                                             uint32_t max_rows) {
  // Timing starts before waiting for the lock, so the elapsed time includes that wait.
  auto start = Clock::now();
  auto locked = co_await Locked::take(std::move(client));
  auto set = co_await run_batch(locked, database, batch, max_rows);
  if (!set) co_return Err{std::move(set.error())};
  ResultTable table(max_rows);
  table.set_columns(std::move(set->columns), std::move(set->column_types));
  for (auto& row : set->rows) table.add_row(std::move(row));
  if (set->truncated) (void)table.room_for_row();  // marks the result cut at the limit
  co_return std::move(table).finish(start);
}

// Out-of-range indexes give a shared empty Cell, which reads as no value.
const Cell& cell_at(const std::vector<Cell>& row, size_t i) {
  static const Cell kNone;
  return i < row.size() ? row[i] : kNone;
}

// Makes text fit inside a quoted literal: O'Brien becomes O''Brien.
std::string doubled_quotes(std::string_view text) {
  std::string out;
  for (char ch : text) {
    out += ch;
    if (ch == '\'') out += '\'';
  }
  return out;
}

}  // namespace

// The TLS mode is parsed before connecting. The caller's executor backs the client's lock channel.
asio::awaitable<Result<std::shared_ptr<Client>>> open(const ConnectionSettings& settings) {
  auto mode = tls_mode(settings.ssl_mode);
  if (!mode) co_return Err{std::move(mode.error())};
  auto executor = co_await asio::this_coro::executor;
  auto connection = co_await log_in(settings, *mode);
  if (!connection) co_return Err{std::move(connection.error())};
  co_return std::make_shared<Client>(executor, std::move(*connection), settings, *mode);
}

// Trims blanks and trailing semicolons from the query and wraps it in a transaction. XACT_ABORT
// makes a runtime error abort and roll back that transaction; the @@TRANCOUNT check then skips a
// ROLLBACK that has nothing left to roll back.
std::string read_only_batch(std::string_view query) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  size_t first = query.find_first_not_of(kBlank);
  query = first == std::string_view::npos ? std::string_view{} : query.substr(first);
  // For an all-blank query, find_last_not_of gives npos, and npos + 1 wraps to 0, leaving an empty
  // query.
  query = query.substr(0, query.find_last_not_of(kBlank) + 1);
  while (query.ends_with(';')) query.remove_suffix(1);
  return fmt::format("SET XACT_ABORT ON; BEGIN TRANSACTION;\n{}\n; IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION;", query);
}

asio::awaitable<Result<DbQueryResult>> run(std::shared_ptr<Client> shared, ConnectionSettings stored,
                                           std::string database, std::string query_text, uint32_t max_rows,
                                           bool read_only) {
  // Queries that are not read-only run on the shared client under its lock.
  if (!read_only) co_return co_await query(std::move(shared), std::move(database), std::move(query_text), max_rows);
  // Read-only work gets a connection of its own, so the transaction it
  // rolls back never touches the shared one.
  stored.database = database;
  // The separate client starts in the requested database and is held only by this call.
  auto own = co_await open(stored);
  if (!own) co_return Err{std::move(own.error())};
  co_return co_await query(std::move(*own), std::move(database), read_only_batch(query_text), max_rows);
}

asio::awaitable<Result<std::vector<std::string>>> list_databases(std::shared_ptr<Client> client) {
  auto locked = co_await Locked::take(std::move(client));
  auto set = co_await run_batch(locked, "", kDatabases);
  if (!set) co_return Err{std::move(set.error())};
  std::vector<std::string> names;
  for (const auto& row : set->rows)
    if (const Cell& name = cell_at(row, 0)) names.push_back(*name);
  co_return names;
}

// Reads each row of kTables as schema, name, row count and view flag.
asio::awaitable<Result<std::vector<DbTableInfo>>> list_tables(std::shared_ptr<Client> client, std::string database) {
  auto locked = co_await Locked::take(std::move(client));
  auto set = co_await run_batch(locked, database, kTables);
  if (!set) co_return Err{std::move(set.error())};
  std::vector<DbTableInfo> tables;
  for (const auto& row : set->rows) {
    const Cell& schema = cell_at(row, 0);
    const Cell& count = cell_at(row, 2);
    // The dbo schema is reported as an empty schema; list_columns maps empty back to dbo.
    tables.push_back(DbTableInfo{.schema = schema && *schema != "dbo" ? *schema : "",
                                 .name = cell_at(row, 1).value_or(""),
                                 .is_view = cell_at(row, 3) == "1",
                                 .row_count = count ? parse_i64(*count).value_or(-1) : -1});
  }
  co_return tables;
}

asio::awaitable<Result<std::vector<DbColumnInfo>>> list_columns(std::shared_ptr<Client> client, std::string database,
                                                               std::string schema, std::string table) {
  // An empty schema means dbo, matching how list_tables reports it.
  if (schema.empty()) schema = "dbo";
  auto locked = co_await Locked::take(std::move(client));
  auto set = co_await run_batch(locked, database,
                                fmt::format(fmt::runtime(kColumns), doubled_quotes(schema), doubled_quotes(table)));
  if (!set) co_return Err{std::move(set.error())};
  std::vector<DbColumnInfo> columns;
  for (const auto& row : set->rows) {
    const Cell& nullable = cell_at(row, 2);
    columns.push_back(DbColumnInfo{.name = cell_at(row, 0).value_or(""),
                                   .data_type = cell_at(row, 1).value_or(""),
                                   .nullable = !nullable || *nullable == "YES",
                                   .primary_key = cell_at(row, 4) == "1",
                                   .default_value = cell_at(row, 3)});
  }
  co_return columns;
}

}  // namespace korvane::db::mssql
