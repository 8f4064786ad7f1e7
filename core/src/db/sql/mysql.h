// MySQL and MariaDB through MariaDB Connector/C: a pool of connections per
// database, statements read row by row as the server sends them.
#pragma once

#include <memory>
#include <string>

#include "db/result_table.h"
#include "db/settings.h"
#include "db/sql/sql_pool.h"
#include "util/result.h"

namespace korvane::db::mysql {

struct Connection;
using Pool = SqlPool<Connection>;

// Builds the pool and opens its first connection, which proves the settings.
Result<std::shared_ptr<Pool>> open_pool(const ConnectionSettings& settings);
// Fails the callers waiting for the pool, closes its connections and waits
// for those lent out to come back.
void close_pool(Pool& pool);

// Runs one statement. Read-only runs it inside "START TRANSACTION READ ONLY"
// on one connection, closed rather than reused on failure, whose session is
// reset (which rolls the transaction back) before it goes back to the pool.
Result<void> run_query(Pool& pool, const std::string& query, bool read_only, ResultTable& out);

// Runs a catalogue statement with its '?' replaced by `params` in order, as
// literals the driver escapes, and reads every cell as text.
Result<TextRows> fetch_text_rows(Pool& pool, const std::string& sql, const std::vector<std::string>& params = {});

}  // namespace korvane::db::mysql
