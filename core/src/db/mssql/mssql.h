// SQL Server connections: our TDS 7.4 client on Asio and OpenSSL (pre-login
// with the TLS handshake carried inside TDS packets, login, SQL batches),
// the batch runner that keeps a reply's first result set, and the queries
// and listings built on it.
//
// A connection's one client is shared by every call on it and used by one
// call at a time. Its socket carries TCP keepalive (net/tcp_keepalive.h): a
// call on a network gone silent fails with net::silent_server_text(), and
// the next call logs in again.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/result_table.h"
#include "db/settings.h"
#include "models.h"
#include "util/result.h"

namespace korvane::db::mssql {

class Connection;

// The shared client of a connection: the logged-in connection and the lock
// that lets one call at a time use it.
class Client {
 public:
  Client(boost::asio::any_io_executor executor, std::unique_ptr<Connection> connection, ConnectionSettings settings,
         TlsMode mode);
  ~Client();

  // Ends a log-in being made again (and refuses later ones) with
  // "connection closed": the close of the database connection.
  void close();

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Connects, negotiates encryption by the connection's TLS mode and logs in.
boost::asio::awaitable<Result<std::shared_ptr<Client>>> open(const ConnectionSettings& settings);

// A query as the user typed it, on the shared client; read-only on a
// client of its own inside a transaction that is always rolled back.
boost::asio::awaitable<Result<DbQueryResult>> run(std::shared_ptr<Client> shared, ConnectionSettings stored,
                                                  std::string database, std::string query, uint32_t max_rows,
                                                  bool read_only);

// The read-only wrapping of a query.
std::string read_only_batch(std::string_view query);

boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(std::shared_ptr<Client> client);
boost::asio::awaitable<Result<std::vector<DbTableInfo>>> list_tables(std::shared_ptr<Client> client,
                                                                    std::string database);
boost::asio::awaitable<Result<std::vector<DbColumnInfo>>> list_columns(std::shared_ptr<Client> client,
                                                                      std::string database, std::string schema,
                                                                      std::string table);

}  // namespace korvane::db::mssql
