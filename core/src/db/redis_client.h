// A Redis client on Asio: each call opens its own connection (TLS with the
// system's trust store and host-name checks for "rediss"), signs in, and
// sends commands one at a time or pipelined.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cstdint>
#include <memory>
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

class Connection {
 public:
  Connection(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream, bool tls, std::shared_ptr<void> context);

  // Sends one command; an error reply is a failure with its message.
  boost::asio::awaitable<Result<Reply>> command(std::vector<std::string> words);
  // Sends the commands in one write and reads their replies in order; error
  // replies stay replies. Fails only when the connection does.
  boost::asio::awaitable<Result<std::vector<Reply>>> pipeline(std::vector<std::vector<std::string>> commands);
  // The same for `count` commands already encoded one after another.
  boost::asio::awaitable<Result<std::vector<Reply>>> pipeline(std::string encoded, size_t count);
  // SELECT of a logical database.
  boost::asio::awaitable<Result<void>> select_db(uint64_t index);

 private:
  boost::asio::awaitable<Result<void>> write(const std::string& bytes);
  boost::asio::awaitable<Result<Reply>> read_reply();

  std::shared_ptr<void> context_;  // the TLS context outlives the stream
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  bool tls_;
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
};

// Builds the client from a connection's settings and proves them with one
// connection, on which it asks for the number of databases.
boost::asio::awaitable<Result<std::shared_ptr<Client>>> open_client(const ConnectionSettings& settings);

}  // namespace korvane::db::redis
