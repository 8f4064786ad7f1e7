// Text gates for read-only queries: before a query of a connection opened
// for reading leaves the process, its text must look like a statement of the
// engine's language that cannot change anything. A gate lets the text
// through unchanged or refuses it with a message for the user; the server
// side adds its own read-only guard where the engine has one.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/http/elastic_command.h"
#include "db/mongo/mongo_command.h"

namespace korvane::db_readonly {

enum class DbDialect { Postgres, MySql, Sqlite, D1, Mssql, ClickHouse, Cassandra, Influx };

// The SQL dialect of an engine name (exact, case-sensitive); engines whose
// console is not SQL have none.
std::optional<DbDialect> dialect_for_engine(std::string_view engine);
// The words a read-only statement may begin with, in the order the refusal
// message lists them.
std::span<const std::string_view> allowed_first_keywords(DbDialect dialect);
bool is_comment_start(DbDialect dialect, std::string_view text, size_t position);
// Whether `word` occurs in `text` at a word start and, unless `prefix`, also
// ends there.
bool contains_word(std::string_view text, std::string_view word, bool prefix);

// Refusal message, or nothing when the query may run.
std::optional<std::string> check_sql(DbDialect dialect, std::string_view query);
// A Cypher statement: no writing clause, no procedure but the catalogue's.
std::optional<std::string> check_cypher(std::string_view query);
// The words of a Redis console line; only read commands pass.
std::optional<std::string> check_redis_command(const std::vector<std::string>& tokens);
// A parsed MongoDB console line: finds and aggregations pass unless their
// filter or pipeline names an operator that writes or runs code.
std::optional<std::string> check_mongo_command(const db::mongo::Command& command);

// An Elasticsearch console command: only searches pass, over index names
// that name indices (no system index, no "..") and with a body that runs no
// script.
std::optional<std::string> check_search_command(const db::ElasticCommand& command);
// Refusal message for an index expression read-only mode does not accept.
std::optional<std::string> check_index_name(std::string_view index);
// Refusal message for the first key of a search body (depth-first, in
// stored order) that runs a script or a search template, also inside the
// query a wrapper query carries encoded, or for a wrapper query whose
// content cannot be read; nothing when the body may run.
std::optional<std::string> check_search_body(const db::Json& body);
// The first word of a RabbitMQ console line: listing queues and exchanges
// passes; changing the broker, and peeking at a queue (which redelivers the
// messages), do not.
std::optional<std::string> check_broker_command(std::string_view word);

}  // namespace korvane::db_readonly
