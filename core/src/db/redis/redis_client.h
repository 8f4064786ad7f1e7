// A Redis client on Asio: each call opens its own connection (TLS with the
// system's trust store and host-name checks for "rediss"), and sends the
// sign-in and the choice of database in the same write as the call's first
// commands, so that a far server costs one round trip, not three.
//
// Every socket carries TCP keepalive (net/tcp_keepalive.h): a call whose
// server went silent fails with net::silent_server_text() rather than wait
// for ever, while a slow command on a live network runs to its end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/connect_attempts.h"
#include "db/redis/redis_protocol.h"
#include "db/settings.h"
#include "util/big_string.h"
#include "util/result.h"

namespace korvane::db::redis {

struct ClientSettings {
  std::string host;
  uint16_t port = 0;
  bool tls = false;
  std::string user;      // empty: the server's default user
  std::string password;  // empty: no sign-in
};

class Connection;

// A pipeline's replies, one for each command in order.
using Replies = std::vector<Reply, BigBlockAllocator<Reply>>;

// The connections of one client that are open or being made now, so that
// closing the client ends the commands running on them and the attempts.
class OpenConnections {
 public:
  // False once the client was closed: the connection is not to be used.
  bool add(Connection* connection);
  void remove(Connection* connection);
  // Ends what runs on every connection, and every attempt, and refuses new
  // ones.
  void close();

  // The connections being made, which close() ends too.
  ConnectAttempts attempts;

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<Connection*> open_;
};

class Connection {
 public:
  Connection(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream, bool tls, std::shared_ptr<void> context);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues a command (the sign-in, SELECT) to go out in the same write as
  // the next call's commands, ahead of them. That call reads its reply first,
  // within 12 seconds (`unanswered` is the error when none comes), and fails
  // with the server's text when the reply is an error.
  void send_ahead(const std::vector<std::string>& words, std::string unanswered);
  // Sends what is queued ahead on its own and reads the replies: for
  // commands that must not go out before those are known to be taken.
  boost::asio::awaitable<Result<void>> settle();

  // Sends one command; an error reply is a failure with its message.
  boost::asio::awaitable<Result<Reply>> command(std::vector<std::string> words);
  // Sends the commands in one write and reads their replies in order; error
  // replies stay replies. Fails only when the connection does.
  boost::asio::awaitable<Result<Replies>> pipeline(std::vector<std::vector<std::string>> commands);
  // The same for `count` commands already encoded one after another.
  boost::asio::awaitable<Result<Replies>> pipeline(BigString encoded, size_t count);

  // Counts the connection among `open` until it ends; false when the client
  // was closed already.
  bool join(std::shared_ptr<OpenConnections> open);
  // From any thread: what waits on the server ends with an error, and the
  // close resets the connection.
  void interrupt();

 private:
  // Writes what is queued ahead followed by `bytes`, then reads the replies
  // to what was ahead.
  boost::asio::awaitable<Result<void>> send(std::string_view bytes);
  boost::asio::awaitable<Result<Reply>> read_reply();

  // The error of a failed read or write: the server's doing, or ours.
  std::string failure(const boost::system::error_code& ec) const;

  std::shared_ptr<void> context_;  // the TLS context outlives the stream
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  bool tls_;
  std::shared_ptr<OpenConnections> open_;
  std::atomic<bool> interrupted_{false};
  std::string ahead_;                       // encoded commands queued ahead
  std::vector<std::string> ahead_unanswered_;  // the error of each when no reply comes
  std::string buffer_;
  size_t pos_ = 0;
  ReplyParser parser_;
};

// Whether a call sends only commands that change nothing. Those may go out
// behind a sign-in or a database choice whose outcome is not known yet
// (what they read is dropped when either is refused); any other command
// only where a refusal is sure to leave it unrun.
enum class Sends { reads, changes };

// The client of a Redis handle: its settings and what the server told at
// the open.
struct Client {
  ClientSettings settings;
  // The number of logical databases (16 when the server did not tell), and
  // whether it told: a SELECT below a count it told is never refused for
  // its index.
  int64_t database_count = 16;
  bool database_count_told = false;
  // Whether the server refuses every command of a connection that has not
  // signed in, so that a command behind a refused sign-in is refused too
  // rather than run as the default user.
  bool refuses_signed_out = false;

  // A new connection on logical database `database`, its sign-in and
  // database choice queued ahead of the call's first commands where
  // `sends` allows. Connecting is bounded by 12 seconds.
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> connect(uint64_t database, Sends sends) const;
  // A new connection with nothing sent yet.
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> reach() const;
  // Ends the commands running on the client's connections and the
  // connections being made; later ones fail.
  void close() { open_->close(); }

 private:
  std::shared_ptr<OpenConnections> open_ = std::make_shared<OpenConnections>();
};

// Builds the client from a connection's settings and proves them with one
// connection, on which it asks for the number of databases.
boost::asio::awaitable<Result<std::shared_ptr<Client>>> open_client(const ConnectionSettings& settings);

}  // namespace korvane::db::redis
