/*
 * Runs one user query on a stored connection, choosing the engine by the kind of handle the
 * connection opens. The time is taken first, the connection is looked up, and read-only text is
 * checked by SQL dialect. Then the handle for the chosen database is fetched or reopened. Engines
 * with their own runners are awaited directly. Any other handle is a PostgreSQL, MySQL or SQLite
 * one, and SqlJob runs it on a blocking thread through run_blocking.
 */
#include "db/run_query.h"

#include <fmt/format.h>

#include "async/blocking.h"
#include "db/cassandra/cassandra.h"
#include "db/connections.h"
#include "db/redis/redis_console.h"
#include "db_readonly/guard.h"

namespace korvane::db {

namespace {

// The blocking part: the statement on its pool (or, read-only SQLite, on a
// connection of its own), rows read into the result.
struct SqlJob {
  // Owned copies, because the job runs on another thread after run_query's locals are moved from.
  DbHandle handle;
  std::string query;
  std::string sqlite_path;
  uint32_t max_rows;
  bool read_only;
  Clock::time_point start;

  Result<DbQueryResult> operator()() const {
    ResultTable table(max_rows);
    // Each branch fills `table`; on failure the rows read so far are dropped with it.
    Result<void> ran = [&]() -> Result<void> {
      if (auto* pool = std::get_if<std::shared_ptr<pg::Pool>>(&handle))
        return pg::run_query(**pool, query, read_only, table);
      if (auto* pool = std::get_if<std::shared_ptr<mysql::Pool>>(&handle))
        return mysql::run_query(**pool, query, read_only, table);
      // Read-only SQLite opens the file on its own connection rather than borrowing one from the
      // pool.
      if (read_only) return sqlite::run_query_read_only(sqlite_path, query, table);
      return sqlite::run_query(*std::get<std::shared_ptr<sqlite::Pool>>(handle), query, table);
    }();
    if (!ran) return Err{std::move(ran.error())};
    // The reported duration counts from `start`, so it includes the connection lookup and the wait
    // for a thread.
    return std::move(table).finish(start);
  }
};

}  // namespace

boost::asio::awaitable<Result<DbQueryResult>> run_query(std::string id, std::string query, uint32_t max_rows,
                                                        std::optional<std::string> database, bool read_only) {
  // Taken before the lookup, so the time reported by ClickHouse and the SQL pools includes opening
  // the connection.
  auto start = Clock::now();
  auto connection = get_connection(id);
  if (!connection) co_return Err{std::move(connection.error())};
  const ConnectionSettings& settings = (*connection)->settings;
  if (read_only) {
    auto dialect = db_readonly::dialect_for_engine(settings.engine);
    // Influx queries are not passed to the SQL checker here; influx::run receives `read_only`
    // itself.
    if (dialect && *dialect != db_readonly::DbDialect::Influx) {
      if (auto refused = db_readonly::check_sql(*dialect, query)) co_return Err{std::move(*refused)};
    }
  }
  // Copied before `database` is moved into get_or_reopen, so every runner below still gets the
  // name in effect.
  std::string name = database ? *database : settings.database;
  auto handle = co_await get_or_reopen(*connection, std::move(database));
  if (!handle) co_return Err{std::move(handle.error())};
  // Only one of these branches matches, since the handle holds one engine's client.
  if (auto* client = std::get_if<std::shared_ptr<redis::Client>>(&*handle)) {
    co_return co_await redis::run_command(**client, redis::db_index(name), std::move(query), max_rows, read_only);
  }
  if (auto* mongo = std::get_if<std::shared_ptr<mongo::Handle>>(&*handle)) {
    co_return co_await mongo::run(*mongo, std::move(name), std::move(query), max_rows, read_only);
  }
  if (auto* influx = std::get_if<std::shared_ptr<influx::Handle>>(&*handle)) {
    co_return co_await influx::run(**influx, std::move(name), std::move(query), max_rows, read_only);
  }
  if (auto* clickhouse = std::get_if<std::shared_ptr<clickhouse::Handle>>(&*handle)) {
    co_return co_await clickhouse::run(**clickhouse, std::move(name), std::move(query), max_rows, read_only, start);
  }
  if (auto* elastic = std::get_if<std::shared_ptr<elastic::Handle>>(&*handle)) {
    co_return co_await elastic::run(**elastic, std::move(query), max_rows, read_only);
  }
  if (auto* broker = std::get_if<std::shared_ptr<rabbitmq::Handle>>(&*handle)) {
    co_return co_await rabbitmq::run(**broker, std::move(query), max_rows, std::move(name), read_only);
  }
  if (auto* neo4j = std::get_if<std::shared_ptr<neo4j::Handle>>(&*handle)) {
    co_return co_await neo4j::run(**neo4j, std::move(name), std::move(query), max_rows, read_only);
  }
  if (auto* client = std::get_if<std::shared_ptr<mssql::Client>>(&*handle)) {
    co_return co_await mssql::run(*client, settings, std::move(name), std::move(query), max_rows, read_only);
  }
  if (auto* session = std::get_if<std::shared_ptr<cql::Session>>(&*handle)) {
    // Unlike the others, this runner is not given `read_only`.
    co_return co_await cassandra::run(**session, std::move(name), std::move(query), max_rows);
  }
  if (auto* d1 = std::get_if<std::shared_ptr<d1::Handle>>(&*handle)) {
    co_return co_await d1::run(**d1, std::move(query), max_rows);
  }
  // SQLite and PostgreSQL read a statement up to its first NUL: the rest
  // would be dropped unseen ("DELETE FROM t\0 WHERE id = 1" empties t).
  if (size_t nul = query.find('\0'); nul != std::string::npos) {
    // The check is reached only by the SQL pools; the engines above take the query as it is.
    co_return Err{fmt::format("the query holds a NUL byte at byte {}, where the server would end it; nothing was run",
                              nul)};
  }
  // sqlite_path is the connection's configured database; a `database` override does not change the
  // file.
  SqlJob job{std::move(*handle), std::move(query), settings.database, max_rows, read_only, start};
  co_return co_await run_blocking(std::move(job));
}

}  // namespace korvane::db
