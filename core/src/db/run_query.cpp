#include "db/run_query.h"

#include "async/blocking.h"
#include "db/connections.h"
#include "db_readonly/guard.h"

namespace korvane::db {

namespace {

// The blocking part: the statement on its pool (or, read-only SQLite, on a
// connection of its own), rows read into the result.
struct SqlJob {
  DbHandle handle;
  std::string query;
  std::string sqlite_path;
  uint32_t max_rows;
  bool read_only;
  Clock::time_point start;

  Result<DbQueryResult> operator()() const {
    ResultTable table(max_rows);
    Result<void> ran = std::visit(
        [&](const auto& pool) -> Result<void> {
          using Pool = typename std::decay_t<decltype(pool)>::element_type;
          if constexpr (std::is_same_v<Pool, pg::Pool>) {
            return pg::run_query(*pool, query, read_only, table);
          } else if constexpr (std::is_same_v<Pool, mysql::Pool>) {
            return mysql::run_query(*pool, query, read_only, table);
          } else {
            if (read_only) return sqlite::run_query_read_only(sqlite_path, query, table);
            return sqlite::run_query(*pool, query, table);
          }
        },
        handle);
    if (!ran) return Err{std::move(ran.error())};
    return std::move(table).finish(start);
  }
};

}  // namespace

boost::asio::awaitable<Result<DbQueryResult>> run_query(std::string id, std::string query, uint32_t max_rows,
                                                        std::optional<std::string> database, bool read_only) {
  auto start = Clock::now();
  auto connection = get_connection(id);
  if (!connection) co_return Err{std::move(connection.error())};
  const ConnectionSettings& settings = (*connection)->settings;
  if (read_only) {
    auto dialect = db_readonly::dialect_for_engine(settings.engine);
    if (dialect && *dialect != db_readonly::DbDialect::Influx) {
      if (auto refused = db_readonly::check_sql(*dialect, query)) co_return Err{std::move(*refused)};
    }
  }
  auto handle = co_await get_or_reopen(*connection, std::move(database));
  if (!handle) co_return Err{std::move(handle.error())};
  SqlJob job{std::move(*handle), std::move(query), settings.database, max_rows, read_only, start};
  co_return co_await run_blocking(std::move(job));
}

}  // namespace korvane::db
