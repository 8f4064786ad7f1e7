// SQLite files: a pool of connections per file (which must exist: it is
// never created), statements of one query text run one after another.
#pragma once

#include <memory>
#include <string>

#include "db/result_table.h"
#include "db/settings.h"
#include "db/sql/sql_pool.h"
#include "util/result.h"

namespace korvane::db::sqlite {

struct Connection;
using Pool = SqlPool<Connection>;

// Builds the pool on the file `settings.database` and opens its first
// connection, which proves the file can be opened.
Result<std::shared_ptr<Pool>> open_pool(const ConnectionSettings& settings);
// Fails the callers waiting for the pool, closes its connections and waits
// for those lent out to come back.
void close_pool(Pool& pool);

// Runs every statement of `query` on a pooled connection.
Result<void> run_query(Pool& pool, const std::string& query, ResultTable& out);
// Runs `query` on a connection of its own, opened read-only with
// "PRAGMA query_only = ON", and closed afterwards.
Result<void> run_query_read_only(const std::string& path, const std::string& query, ResultTable& out);

// Runs one catalogue statement on a pooled connection and reads every cell
// as text.
Result<TextRows> fetch_text_rows(Pool& pool, const std::string& sql);

}  // namespace korvane::db::sqlite
