// What the GUI's schema tree shows of an open connection: its databases,
// the tables of a database, the columns of a table, and one table's
// overview (columns, indexes, foreign keys, grants) as one JSON text.
// Each call reads the server's catalogue afresh; nothing is cached.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models.h"
#include "util/result.h"

namespace korvane::db {

boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(std::string id);

// `database`: the database to list, the connection's own when absent.
boost::asio::awaitable<Result<std::vector<DbTableInfo>>> list_tables(std::string id,
                                                                    std::optional<std::string> database);

// `schema` is PostgreSQL's ("public" when empty); the other engines ignore it.
boost::asio::awaitable<Result<std::vector<DbColumnInfo>>> list_columns(std::string id,
                                                                      std::optional<std::string> database,
                                                                      std::string schema, std::string table);

// {"columns":[...],"indexes":[...],"foreign_keys":[...],"grants":[...]}:
// only the column listing can fail the call; a catalogue query that fails
// leaves its list empty.
boost::asio::awaitable<Result<std::string>> table_overview(std::string id, std::optional<std::string> database,
                                                           std::string schema, std::string table);

// `text` for inside a quoted name or literal: every `quote` doubled.
std::string doubled(std::string_view text, char quote);

// What a SQLite connection calls its database: the file name of its path
// ("main" when the path names none).
std::string sqlite_database_name(std::string_view path);

}  // namespace korvane::db
