/*
 * Coroutine adapters for database connections kept under ids the GUI picks. db_open builds the
 * settings, opens one handle and only then stores a DbConnection holding the settings and that
 * handle, keyed by its database name. db_close removes the connection and then returns freed
 * memory. Queries and schema listings find the connection by id through run_query and the catalog
 * functions, and each of them turns an empty database text into "none", meaning the connection's
 * own database.
 */
#include "api/db_api.h"

#include "bridge/memory_return.h"
#include "db/catalog.h"
#include "db/connections.h"
#include "db/run_query.h"

namespace korvane::api {

namespace {

// An empty text becomes nullopt, so "" always selects the connection's own database and can never
// name one.
std::optional<std::string> database_or_none(std::string database) {
  if (database.empty()) return std::nullopt;
  return database;
}

}  // namespace

boost::asio::awaitable<Result<void>> db_open(std::string id, std::string engine, std::string host, uint16_t port,
                                             std::string database, std::string user, std::string password,
                                             std::string ssl_mode) {
  db::ConnectionSettings settings{.engine = std::move(engine),
                                  .host = std::move(host),
                                  .port = port,
                                  .database = std::move(database),
                                  .user = std::move(user),
                                  .password = std::move(password),
                                  .ssl_mode = std::move(ssl_mode)};
  // The handle is opened before anything is stored, so a failed open leaves no entry under the id.
  auto handle = co_await db::open_connection(settings);
  if (!handle) co_return Err{std::move(handle.error())};
  auto connection = std::make_shared<db::DbConnection>();
  connection->settings = std::move(settings);
  // The settings were moved into the connection on the line before, so the key has to be read from
  // connection->settings; settings.database would be a moved-from string here.
  connection->handles.emplace(connection->settings.database, std::move(*handle));
  db::store_connection(id, std::move(connection));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> db_close(std::string id) {
  co_await db::close_connection(std::move(id));
  // Memory is returned only after close_connection has finished.
  bridge::give_back_memory_after_close();
  co_return Result<void>{};
}

boost::asio::awaitable<Result<DbQueryResult>> db_query(std::string id, std::string query, int32_t max_rows,
                                                       std::string database) {
  // The cast keeps the bits, so max_rows -1 becomes 4294967295.
  co_return co_await db::run_query(std::move(id), std::move(query), static_cast<uint32_t>(max_rows),
                                   database_or_none(std::move(database)), false);
}

boost::asio::awaitable<Result<DbQueryResult>> db_query_read_only(std::string id, std::string query, int32_t max_rows,
                                                                 std::string database) {
  // The only difference from db_query is the final argument, true, which marks the query
  // read-only.
  co_return co_await db::run_query(std::move(id), std::move(query), static_cast<uint32_t>(max_rows),
                                   database_or_none(std::move(database)), true);
}

boost::asio::awaitable<Result<std::vector<std::string>>> db_databases(std::string id) {
  co_return co_await db::list_databases(std::move(id));
}

boost::asio::awaitable<Result<std::vector<DbTableInfo>>> db_tables(std::string id, std::string database) {
  co_return co_await db::list_tables(std::move(id), database_or_none(std::move(database)));
}

boost::asio::awaitable<Result<std::vector<DbColumnInfo>>> db_columns(std::string id, std::string database,
                                                                    std::string schema, std::string table) {
  co_return co_await db::list_columns(std::move(id), database_or_none(std::move(database)), std::move(schema),
                                      std::move(table));
}

boost::asio::awaitable<Result<std::string>> db_table_overview(std::string id, std::string database,
                                                              std::string schema, std::string table) {
  co_return co_await db::table_overview(std::move(id), database_or_none(std::move(database)), std::move(schema),
                                        std::move(table));
}

}  // namespace korvane::api
