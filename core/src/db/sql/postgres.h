// PostgreSQL through libpq: a pool of connections per database, queries run
// as one unnamed prepared statement with binary results, read row by row.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "db/result_table.h"
#include "db/settings.h"
#include "db/sql/sql_pool.h"
#include "util/result.h"

namespace korvane::db::pg {

struct Connection;
using Pool = SqlPool<Connection>;

// Builds the pool and opens its first connection, which proves the settings.
Result<std::shared_ptr<Pool>> open_pool(const ConnectionSettings& settings);
// Fails the callers waiting for the pool, closes its idle connections, ends
// the statements running on those lent out (each answers that the
// connection was closed) and waits for them to come back.
void close_pool(Pool& pool);

// Runs one statement. Read-only runs it inside "BEGIN READ ONLY" and
// "ROLLBACK" on one connection, which is closed rather than reused when
// anything fails in between, and releases the advisory locks the statement
// may have taken before the connection goes back to the pool.
Result<void> run_query(Pool& pool, const std::string& query, bool read_only, ResultTable& out);

// Runs a catalogue statement with $-parameters bound to `params` and reads
// every cell as text.
Result<TextRows> fetch_text_rows(Pool& pool, const std::string& sql, const std::vector<std::string>& params = {});

}  // namespace korvane::db::pg
