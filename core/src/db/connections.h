// The process-wide table of open database connections, keyed by the ids the
// GUI chooses, and the engine handles each connection keeps: PostgreSQL and
// MySQL keep one pool per database a caller named, every other engine one
// handle for the connection.
//
// Both locks (the table's, then a connection's handle map) are plain mutexes
// held only for map work: nothing waits on a server while holding them, so a
// slow open, query or close never holds up calls on other connections.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "db/cassandra/cql_session.h"
#include "db/http/clickhouse.h"
#include "db/http/d1.h"
#include "db/http/elastic.h"
#include "db/http/influx.h"
#include "db/http/neo4j.h"
#include "db/http/rabbitmq.h"
#include "db/mongo/mongo.h"
#include "db/mssql/mssql.h"
#include "db/redis/redis_client.h"
#include "db/settings.h"
#include "db/sql/mysql.h"
#include "db/sql/postgres.h"
#include "db/sql/sqlite.h"
#include "util/result.h"

namespace korvane::db {

inline constexpr const char* kConnectionNotFound = "database connection not found";
inline constexpr const char* kConnectionClosed = "connection closed";

// An open engine connection for one database. Copies share the pool or
// client.
using DbHandle = std::variant<std::shared_ptr<pg::Pool>, std::shared_ptr<mysql::Pool>, std::shared_ptr<sqlite::Pool>,
                              std::shared_ptr<redis::Client>, std::shared_ptr<influx::Handle>,
                              std::shared_ptr<clickhouse::Handle>, std::shared_ptr<elastic::Handle>, std::shared_ptr<rabbitmq::Handle>,
                              std::shared_ptr<neo4j::Handle>, std::shared_ptr<d1::Handle>, std::shared_ptr<mssql::Client>,
                              std::shared_ptr<mongo::Handle>, std::shared_ptr<cql::Session>>;

struct DbConnection {
  // Never changed after db_open.
  ConnectionSettings settings;
  std::mutex handles_mutex;
  std::unordered_map<std::string, DbHandle> handles;
};

// Connects and proves the connection with the engine's cheapest request.
boost::asio::awaitable<Result<DbHandle>> open_connection(ConnectionSettings settings);

// Stores the connection under `id`, replacing (not closing) one stored there:
// calls still running on the old one finish on it.
void store_connection(const std::string& id, std::shared_ptr<DbConnection> connection);
Result<std::shared_ptr<DbConnection>> get_connection(const std::string& id);
// Takes the connection out of the table, ends the statements and commands
// running on it and waits until its pools have closed.
boost::asio::awaitable<void> close_connection(std::string id);

// The handle to work on for `database` (the connection's own when absent):
// PostgreSQL and MySQL open and keep a further pool on first use.
boost::asio::awaitable<Result<DbHandle>> get_or_reopen(std::shared_ptr<DbConnection> connection,
                                                       std::optional<std::string> database);

}  // namespace korvane::db
