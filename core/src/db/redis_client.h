// A Redis client on Asio: each call opens its own connection (TLS with the
// system's trust store and host-name checks for "rediss"), signs in, and
// sends commands one at a time or pipelined.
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
#include <vector>

#include "db/redis_protocol.h"
#include "db/settings.h"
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

// The connections of one client that are open now, so that closing the
// client ends the commands running on them.
class OpenConnections {
 public:
  // False once the client was closed: the connection is not to be used.
  bool add(Connection* connection);
  void remove(Connection* connection);
  // Ends what runs on every connection and refuses new ones.
  void close();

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

  // Sends one command; an error reply is a failure with its message.
  boost::asio::awaitable<Result<Reply>> command(std::vector<std::string> words);
  // Sends the commands in one write and reads their replies in order; error
  // replies stay replies. Fails only when the connection does.
  boost::asio::awaitable<Result<std::vector<Reply>>> pipeline(std::vector<std::vector<std::string>> commands);
  // The same for `count` commands already encoded one after another.
  boost::asio::awaitable<Result<std::vector<Reply>>> pipeline(std::string encoded, size_t count);
  // SELECT of a logical database, answered within 12 seconds.
  boost::asio::awaitable<Result<void>> select_db(uint64_t index);

  // Counts the connection among `open` until it ends; false when the client
  // was closed already.
  bool join(std::shared_ptr<OpenConnections> open);
  // From any thread: what waits on the server ends with an error, and the
  // close resets the connection.
  void interrupt();

 private:
  boost::asio::awaitable<Result<void>> write(const std::string& bytes);
  boost::asio::awaitable<Result<Reply>> read_reply();

  // The error of a failed read or write: the server's doing, or ours.
  std::string failure(const boost::system::error_code& ec) const;

  std::shared_ptr<void> context_;  // the TLS context outlives the stream
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  bool tls_;
  std::shared_ptr<OpenConnections> open_;
  std::atomic<bool> interrupted_{false};
  std::string buffer_;
  size_t pos_ = 0;
  ReplyParser parser_;
};

// The client of a Redis handle: its settings and the number of logical
// databases the server said it has (16 when it did not tell).
struct Client {
  ClientSettings settings;
  int64_t database_count = 16;

  // A new connection, signed in; connecting and signing in are bounded by
  // 12 seconds.
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> connect() const;
  // Ends the commands running on the client's connections; later ones fail.
  void close() { open_->close(); }

 private:
  std::shared_ptr<OpenConnections> open_ = std::make_shared<OpenConnections>();
};

// Builds the client from a connection's settings and proves them with one
// connection, on which it asks for the number of databases.
boost::asio::awaitable<Result<std::shared_ptr<Client>>> open_client(const ConnectionSettings& settings);

}  // namespace korvane::db::redis
