// Database connections: opened under ids the GUI chooses, queried, closed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "models.h"
#include "util/result.h"

namespace korvane::api {

boost::asio::awaitable<Result<void>> db_open(std::string id, std::string engine, std::string host, uint16_t port,
                                             std::string database, std::string user, std::string password,
                                             std::string ssl_mode);
boost::asio::awaitable<Result<void>> db_close(std::string id);
// `max_rows` is taken bit for bit as unsigned: a negative value is a very
// large limit. An empty `database` means the connection's own.
boost::asio::awaitable<Result<DbQueryResult>> db_query(std::string id, std::string query, int32_t max_rows,
                                                       std::string database);
boost::asio::awaitable<Result<DbQueryResult>> db_query_read_only(std::string id, std::string query, int32_t max_rows,
                                                                 std::string database);

// Listings for the schema tree; an empty `database` means the connection's
// own, an empty `schema` the engine's default.
boost::asio::awaitable<Result<std::vector<std::string>>> db_databases(std::string id);
boost::asio::awaitable<Result<std::vector<DbTableInfo>>> db_tables(std::string id, std::string database);
boost::asio::awaitable<Result<std::vector<DbColumnInfo>>> db_columns(std::string id, std::string database,
                                                                    std::string schema, std::string table);
boost::asio::awaitable<Result<std::string>> db_table_overview(std::string id, std::string database,
                                                              std::string schema, std::string table);

}  // namespace korvane::api
