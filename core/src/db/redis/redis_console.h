// The Redis console: a typed command line split into words and run on a
// connection of its own in the chosen logical database, with KEYS turned
// into a key browser; and what the schema tree shows of a Redis server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/redis/redis_client.h"
#include "db/result_table.h"
#include "models.h"
#include "util/result.h"

namespace korvane::db::redis {

// Words of a command line: blanks separate them, double quotes join, and a
// backslash inside quotes takes the next character as it is.
std::vector<std::string> tokenize_command(std::string_view line);

// A reply value as a cell: nil is none, arrays read "[a, b, nil]", texts
// capped.
Cell reply_text(Reply::Value value);

// The logical database of a database name: "db3" is 3; anything else 0.
uint64_t db_index(std::string_view database);

boost::asio::awaitable<Result<DbQueryResult>> run_command(const Client& client, uint64_t database, std::string line,
                                                          uint32_t max_rows, bool read_only);

// "db0", then "db{i}" for each further logical database that holds keys.
boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(const Client& client);
// Keys grouped by the text before their first ':' ("(root)" without one),
// from a scan that stops once 5000 keys have been seen; sorted by group.
boost::asio::awaitable<Result<std::vector<DbTableInfo>>> list_key_groups(const Client& client, uint64_t database);
// The columns of the key browser.
std::vector<DbColumnInfo> browser_columns();

}  // namespace korvane::db::redis
