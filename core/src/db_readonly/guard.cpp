#include "db_readonly/guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "crypto/base64.h"
#include "db/json_object_prefix.h"
#include "db_readonly/gate_text.h"

namespace korvane::db_readonly {

namespace {

using namespace std::string_view_literals;

constexpr std::array kRedisReadCommands{
    "GET"sv,       "MGET"sv,      "KEYS"sv,          "SCAN"sv,         "HGET"sv,        "HMGET"sv,
    "HGETALL"sv,   "HKEYS"sv,     "HVALS"sv,         "HLEN"sv,         "HEXISTS"sv,     "HSTRLEN"sv,
    "HSCAN"sv,     "LRANGE"sv,    "LLEN"sv,          "LINDEX"sv,       "LPOS"sv,        "SMEMBERS"sv,
    "SCARD"sv,     "SISMEMBER"sv, "SMISMEMBER"sv,    "SSCAN"sv,        "SRANDMEMBER"sv, "ZRANGE"sv,
    "ZREVRANGE"sv, "ZRANGEBYSCORE"sv, "ZREVRANGEBYSCORE"sv, "ZRANGEBYLEX"sv, "ZCARD"sv, "ZCOUNT"sv,
    "ZSCORE"sv,    "ZMSCORE"sv,   "ZRANK"sv,         "ZREVRANK"sv,     "ZSCAN"sv,       "XRANGE"sv,
    "XREVRANGE"sv, "XLEN"sv,      "TYPE"sv,          "TTL"sv,          "PTTL"sv,        "EXISTS"sv,
    "STRLEN"sv,    "GETRANGE"sv,  "DBSIZE"sv,        "INFO"sv,         "PING"sv,        "TIME"sv,
    "GEOPOS"sv,    "GEODIST"sv,   "GEOHASH"sv,       "SORT_RO"sv,      "BITCOUNT"sv,    "GETBIT"sv};

constexpr std::array kCypherDeniedWords{
    "create"sv, "merge"sv,  "delete"sv,    "detach"sv, "set"sv,    "remove"sv,   "drop"sv,     "foreach"sv,
    "load"sv,   "alter"sv,  "grant"sv,     "deny"sv,   "revoke"sv, "start"sv,    "stop"sv,     "terminate"sv,
    "rename"sv, "enable"sv, "commit"sv,    "periodic"sv, "transactions"sv, "apoc"sv, "gds"sv,  "dbms"sv,
    // INSERT is CREATE in GQL's spelling; the others move databases between
    // the servers of a cluster.
    "insert"sv, "reallocate"sv, "deallocate"sv};
constexpr std::array kCypherReadProcedures{
    "db.labels"sv,  "db.relationshiptypes"sv, "db.propertykeys"sv, "db.schema.visualization"sv,
    "db.schema.nodetypeproperties"sv, "db.schema.reltypeproperties"sv, "db.indexes"sv, "db.constraints"sv,
    "db.info"sv,    "db.ping"sv};
constexpr std::array kMongoDeniedOperators{"$out"sv, "$merge"sv, "$where"sv, "$function"sv, "$accumulator"sv};

constexpr const char* kLoadCsv = "`LOAD CSV` reaches out to a file or URL — not allowed in read-only mode";

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Whether the (lowercased) Cypher text holds the clause LOAD CSV. Spelt
// otherwise (a comment between the words), LOAD is still refused as a word.
bool loads_csv(std::string_view text) {
  constexpr std::string_view kLoad = "load";
  for (size_t p = text.find(kLoad); p != std::string_view::npos; p = text.find(kLoad, p + 1)) {
    if (!is_word_start(text, p)) continue;
    std::string_view after = text.substr(p + kLoad.size());
    std::string_view next = trim_start(after);
    if (next.size() == after.size() || !next.starts_with("csv")) continue;  // "loads", or another word
    if (next.size() == 3 || !is_identifier_byte(static_cast<uint8_t>(next[3]))) return true;
  }
  return false;
}

}  // namespace

std::optional<DbDialect> dialect_for_engine(std::string_view engine) {
  if (engine == "postgres") return DbDialect::Postgres;
  if (engine == "mysql" || engine == "mariadb") return DbDialect::MySql;
  if (engine == "sqlite") return DbDialect::Sqlite;
  if (engine == "d1") return DbDialect::D1;
  if (engine == "mssql") return DbDialect::Mssql;
  if (engine == "clickhouse") return DbDialect::ClickHouse;
  if (engine == "cassandra") return DbDialect::Cassandra;
  if (engine == "influxdb") return DbDialect::Influx;
  return std::nullopt;
}

bool is_comment_start(DbDialect dialect, std::string_view text, size_t position) {
  std::string_view at = text.substr(position);
  if (at.starts_with("--") || at.starts_with("/*")) return true;
  if ((dialect == DbDialect::MySql || dialect == DbDialect::ClickHouse) && at.starts_with("#")) return true;
  return dialect == DbDialect::Cassandra && at.starts_with("//");
}

bool contains_word(std::string_view text, std::string_view word, bool prefix) {
  for (size_t p = text.find(word); p != std::string_view::npos; p = text.find(word, p + 1)) {
    if (!is_word_start(text, p)) continue;
    if (prefix) return true;
    size_t after = p + word.size();
    if (after >= text.size() || !is_identifier_byte(static_cast<uint8_t>(text[after]))) return true;
  }
  return false;
}

std::optional<std::string> check_cypher(std::string_view query) {
  std::string_view text = trim(query);
  while (!text.empty() && text.back() == ';') text = trim_end(text.substr(0, text.size() - 1));
  if (text.empty()) return kEmptyQuery;
  if (text.find(';') != std::string_view::npos) return kOneStatement;
  if (has_control_characters(text)) return kControlCharacters;
  // Literals are not stripped: words inside strings count too.
  std::string lowered = ascii_lower(text);
  // Named before the comment check, which would otherwise answer for the
  // "//" of its URL.
  if (loads_csv(lowered)) return kLoadCsv;
  if (lowered.find("//") != std::string::npos || lowered.find("/*") != std::string::npos) return kNoComments;
  for (auto word : kCypherDeniedWords)
    if (contains_word(lowered, word, false))
      return word_not_allowed(word);
  constexpr std::string_view kCall = "call";
  for (size_t p = lowered.find(kCall); p != std::string::npos; p = lowered.find(kCall, p + 1)) {
    size_t end = p + kCall.size();
    if (!is_word_start(lowered, p) || (end < lowered.size() && is_identifier_byte(lowered[end]))) continue;
    std::string_view rest = trim_start(std::string_view(lowered).substr(end));
    if (rest.starts_with('{') || rest.starts_with('(')) continue;  // a subquery
    std::string procedure;
    for (char c : rest) {
      auto b = static_cast<uint8_t>(c);
      if (c == '`') continue;
      if (!is_ascii_letter(b) && !(c >= '0' && c <= '9') && c != '.' && c != '_') break;
      procedure += c;
    }
    if (!listed(kCypherReadProcedures, procedure))
      return fmt::format("procedure `{}` is not allowed in read-only mode", procedure);
  }
  return std::nullopt;
}

std::optional<std::string> check_redis_command(const std::vector<std::string>& tokens) {
  if (tokens.empty()) return "empty command";
  std::string command = ascii_upper(tokens.front());
  if (listed(kRedisReadCommands, command)) return std::nullopt;
  return fmt::format("`{}` is not a read command — read-only mode runs only reads (GET, HGETALL, SCAN, …)", command);
}

std::optional<std::string> check_index_name(std::string_view index) {
  auto refused = [&] { return fmt::format("`{}` is not an index name read-only mode accepts", index); };
  if (index.empty() || index.size() > 255 || index.find("..") != std::string_view::npos) return refused();
  std::string_view rest = index;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view part = rest.substr(0, comma);
    if (part.starts_with('-')) part.remove_prefix(1);
    if (part.empty() || (part.starts_with('_') && part != "_all")) return refused();
    for (char c : part) {
      bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("*+-.:_").find(c) != std::string_view::npos;
      if (!allowed) return refused();
    }
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

namespace {

// The search body a wrapper query carries as base64 of its JSON text, or
// nothing when it carries none that can be read so.
std::optional<db::Json> wrapped_query(const db::Json& wrapper) {
  if (!wrapper.is_string()) return std::nullopt;
  auto bytes = crypto::base64_decode(wrapper.get_ref<const std::string&>());
  if (!bytes) return std::nullopt;
  auto query = db::parse_json_text(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!query) return std::nullopt;
  return std::move(*query);
}

}  // namespace

std::optional<std::string> check_search_body(const db::Json& body) {
  if (body.is_object()) {
    for (const auto& [key, value] : body.items()) {
      std::string lower = ascii_lower(key);
      // A phrase suggester's collate query is a search template: the
      // server renders it (its parameters may spell any key) and runs what
      // comes out, a script query included.
      if (lower.find("script") != std::string::npos || lower == "runtime_mappings" || lower == "collate")
        return fmt::format("`{}` runs a script — not allowed in read-only mode", key);
      // The server decodes a wrapper query and runs what it holds, so it is
      // checked as that; what cannot be read here cannot be checked.
      if (key == "wrapper" && value.is_object() && value.contains("query")) {
        auto query = wrapped_query(value.at("query"));
        if (!query) return "`wrapper` holds no base64 of a JSON query — not allowed in read-only mode";
        if (auto refused = check_search_body(*query)) return refused;
      }
      if (auto refused = check_search_body(value)) return refused;
    }
  } else if (body.is_array()) {
    for (const auto& element : body)
      if (auto refused = check_search_body(element)) return refused;
  }
  return std::nullopt;
}

std::optional<std::string> check_search_command(const db::ElasticCommand& command) {
  const auto* search = std::get_if<db::SearchCommand>(&command);
  if (!search) return std::string("read-only mode runs searches only (`index {\"query\": …}`)");
  if (auto refused = check_index_name(search->index)) return refused;
  if (search->body) return check_search_body(*search->body);
  return std::nullopt;
}

std::optional<std::string> check_broker_command(std::string_view word) {
  if (word.empty() || word == "queues" || word == "exchanges") return std::nullopt;
  if (word == "publish" || word == "purge" || word == "create-queue" || word == "delete-queue")
    return fmt::format("`{}` changes the broker — not allowed in read-only mode", word);
  return std::string(
      "read-only mode lists queues and exchanges only: peeking at messages takes them off the queue and puts them "
      "back, which counts as a delivery");
}

namespace {

// The first key of `value`, depth-first in stored order, that names a denied
// operator. The console's parser bounds the nesting.
std::optional<std::string> denied_mongo_key(const db::Json& value) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (listed(kMongoDeniedOperators, trim(key))) return key;
      if (auto found = denied_mongo_key(member)) return found;
    }
  } else if (value.is_array()) {
    for (const auto& element : value)
      if (auto found = denied_mongo_key(element)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_mongo_command(const db::mongo::Command& command) {
  const db::Json* value = nullptr;
  if (const auto* find = std::get_if<db::mongo::Find>(&command)) {
    if (find->filter) value = &*find->filter;
  } else if (const auto* aggregate = std::get_if<db::mongo::Aggregate>(&command)) {
    value = &aggregate->pipeline;
  } else {
    return "read-only mode runs finds and aggregations only (`collection {filter}` or `collection [pipeline]`)";
  }
  if (!value) return std::nullopt;
  if (auto key = denied_mongo_key(*value)) return fmt::format("`{}` is not allowed in read-only mode", *key);
  return std::nullopt;
}

}  // namespace korvane::db_readonly
