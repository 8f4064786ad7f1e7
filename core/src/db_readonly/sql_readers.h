// One reader per SQL dialect, each reading a text as that server's lexer
// does. A reader hands every token to the sink and returns nothing when it
// read the whole text, or why it stopped. The text arrives lowercased
// (ASCII), so keywords and unquoted names are compared in lower case.
#pragma once

#include <optional>
#include <string_view>

#include "db_readonly/sql_token.h"

namespace korvane::db_readonly {

// PostgreSQL. `standard_strings` is the server's standard_conforming_strings:
// off, a backslash escapes in every '…' string, not only in E'…'.
std::optional<ReadStop> read_postgres(std::string_view text, bool standard_strings, TokenSink& sink);

// How a MySQL or MariaDB server's sql_mode changes its reading of quotes.
struct MysqlQuoting {
  bool backslash_escapes = true;  // off under NO_BACKSLASH_ESCAPES
  bool ansi_quotes = false;       // "…" quotes a name, not a string
};
std::optional<ReadStop> read_mysql(std::string_view text, MysqlQuoting quoting, TokenSink& sink);

// SQLite, whose text D1 runs too.
std::optional<ReadStop> read_sqlite(std::string_view text, TokenSink& sink);

// ClickHouse. `heredocs`: newer servers read $tag$…$tag$ as a string, the
// installed one reads '$' as a letter of names.
std::optional<ReadStop> read_clickhouse(std::string_view text, bool heredocs, TokenSink& sink);

std::optional<ReadStop> read_mssql(std::string_view text, TokenSink& sink);
std::optional<ReadStop> read_cql(std::string_view text, TokenSink& sink);
std::optional<ReadStop> read_influxql(std::string_view text, TokenSink& sink);

}  // namespace korvane::db_readonly
