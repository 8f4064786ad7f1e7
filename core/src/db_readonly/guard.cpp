#include "db_readonly/guard.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "crypto/base64.h"
#include "db/json_object_prefix.h"
#include "db_readonly/clickhouse_tables.h"

namespace korvane::db_readonly {

namespace {

using namespace std::string_view_literals;

constexpr std::array kPostgresFirst{"select"sv, "with"sv, "explain"sv, "show"sv, "values"sv, "table"sv};
constexpr std::array kMySqlFirst{"select"sv, "with"sv, "explain"sv, "show"sv, "describe"sv, "desc"sv, "table"sv};
constexpr std::array kSqliteFirst{"select"sv, "with"sv, "explain"sv, "values"sv};
constexpr std::array kMssqlFirst{"select"sv, "with"sv};
constexpr std::array kClickHouseFirst{"select"sv, "with"sv,   "show"sv,   "describe"sv,
                                      "desc"sv,   "exists"sv, "explain"sv};
constexpr std::array kCassandraFirst{"select"sv, "describe"sv, "desc"sv};
constexpr std::array kInfluxFirst{"select"sv, "show"sv};

constexpr std::array kWriteWords{
    "insert"sv,  "update"sv,   "delete"sv,     "merge"sv,    "upsert"sv,  "create"sv,   "alter"sv,
    "drop"sv,    "truncate"sv, "grant"sv,      "revoke"sv,   "rename"sv,  "attach"sv,   "detach"sv,
    "vacuum"sv,  "reindex"sv,  "call"sv,       "exec"sv,     "execute"sv, "prepare"sv,  "deallocate"sv,
    "commit"sv,  "rollback"sv, "savepoint"sv,  "begin"sv,    "analyze"sv, "analyse"sv,  "optimize"sv,
    "kill"sv,    "shutdown"sv, "into"sv,       "outfile"sv,  "dumpfile"sv};

// Besides what writes: functions that run SQL text handed to them as a
// string (the checks never look inside literals), and functions that change
// an index, a table's pages, statistics or files outside the transaction,
// which a read-only transaction does not stop (some from the extensions the
// server ships).
constexpr std::array kPostgresWords{"set_config"sv,
                                    "dblink"sv,
                                    "ts_stat"sv,
                                    "query_to_xml"sv,
                                    "query_to_xmlschema"sv,
                                    "query_to_xml_and_xmlschema"sv,
                                    "setval"sv,
                                    "nextval"sv,
                                    "ts_rewrite"sv,
                                    "connectby"sv,
                                    "xpath_table"sv,
                                    "gin_clean_pending_list"sv,
                                    "brin_summarize_new_values"sv,
                                    "brin_summarize_range"sv,
                                    "brin_desummarize_range"sv,
                                    "pg_stat_statements_reset"sv,
                                    "heap_force_kill"sv,
                                    "heap_force_freeze"sv,
                                    "pg_truncate_visibility_map"sv,
                                    "autoprewarm_dump_now"sv,
                                    "autoprewarm_start_worker"sv,
                                    // The seed stays with the session, so the
                                    // next query on the pooled connection
                                    // would draw numbers known in advance.
                                    "setseed"sv,
                                    // Advances the cluster's OID counter.
                                    "pg_nextoid"sv,
                                    // Give the transaction an id, also a
                                    // read-only one: the cluster's counter
                                    // moves and the rollback logs an abort.
                                    "txid_current"sv,
                                    "pg_current_xact_id"sv,
                                    // Sets a flag of the session that the
                                    // rollback leaves alone: the next query
                                    // would take ISBNs with wrong check
                                    // digits.
                                    "isn_weak"sv};
constexpr std::array kMySqlWords{"load_file"sv, "sys_exec"sv, "sys_eval"sv,
                                 // User locks outlive the transaction on the
                                 // connection that took them.
                                 "get_lock"sv, "release_lock"sv, "is_free_lock"sv, "release_all_locks"sv,
                                 "is_used_lock"sv,
                                 // The functions of MariaDB's plugins. Spider's
                                 // run statements on other servers over
                                 // connections of their own, outside the
                                 // read-only transaction, and need no
                                 // privilege.
                                 "spider_direct_sql"sv, "spider_bg_direct_sql"sv, "spider_copy_tables"sv,
                                 "spider_flush_table_mon_cache"sv, "spider_ping_table"sv,
                                 // SphinxSE's connects to a search server.
                                 "sphinx_snippets"sv,
                                 // Mroonga's runs any Groonga command, which
                                 // may create, load and remove.
                                 "mroonga_command"sv,
                                 // CONNECT's that write, convert or read a
                                 // file of the server, and that set a
                                 // default of the whole server.
                                 "jfile_make"sv, "bfile_make"sv, "jfile_convert"sv, "bfile_convert"sv,
                                 "jfile_bjson"sv, "bfile_bjson"sv, "json_file"sv, "jbin_file"sv, "bson_file"sv,
                                 "bbin_file"sv, "jsonset_grp_size"sv, "bsonset_grp_size"sv, "bsonset_def_prec"sv};
constexpr std::array kSqliteWords{"load_extension"sv, "writefile"sv, "readfile"sv, "edit"sv, "fts3_tokenizer"sv};
constexpr std::array kMssqlWords{
    "set"sv,        "use"sv,       "go"sv,         "declare"sv,        "if"sv,        "while"sv,
    "goto"sv,       "return"sv,    "print"sv,      "raiserror"sv,      "throw"sv,     "revert"sv,
    "setuser"sv,    "enable"sv,    "disable"sv,    "checkpoint"sv,     "readtext"sv,  "writetext"sv,
    "updatetext"sv, "deny"sv,      "receive"sv,    "send"sv,           "move"sv,      "open"sv,
    "close"sv,      "conversation"sv, "add"sv,     "waitfor"sv,        "dbcc"sv,      "reconfigure"sv,
    "backup"sv,     "restore"sv,   "bulk"sv,       "openrowset"sv,     "opendatasource"sv, "openquery"sv,
    "save"sv,       "tran"sv,      "transaction"sv, "deallocate"sv,
    // Functions that read trace, audit, event and backup files from a path
    // they are given: on a UNC path the server connects out to that host and
    // signs in there with its service account.
    "fn_xe_file_target_read_file"sv, "fn_xe_target_read_file"sv, "fn_trace_gettable"sv,
    "fn_get_audit_file"sv, "fn_get_audit_file_v2"sv, "fn_dump_dblog"sv,
    // The same for the functions that test for or list files at a path.
    "dm_os_file_exists"sv, "dm_os_enumerate_filesystem"sv};

constexpr std::array kPostgresPrefixes{
    "pg_terminate"sv, "pg_cancel"sv,      "pg_reload"sv,      "pg_rotate"sv,       "pg_promote"sv,
    "pg_switch_"sv,   "pg_create_"sv,     "pg_drop_"sv,       "pg_start_backup"sv, "pg_stop_backup"sv,
    "pg_backup_"sv,   "pg_wal_replay"sv,  "pg_xlog_replay"sv, "pg_replication_"sv, "pg_logical_"sv,
    "pg_stat_reset"sv, "pg_file_"sv,      "pg_read_"sv,       "pg_ls_"sv,          "pg_stat_file"sv,
    "pg_import_"sv,   "pg_notify"sv,      "pg_advisory"sv,    "pg_try_advisory"sv, "pg_sleep"sv,
    "pg_log_"sv,      "pg_signal_"sv,     "pg_copy_"sv,       "pg_sync_"sv,        "pg_logdir"sv,
    "lo_"sv,          "dblink"sv,         "cursor_to_xml"sv,  "crosstab"sv};
constexpr std::array kMssqlPrefixes{"sp_"sv, "xp_"sv};

constexpr std::array kSqliteReportingPragmas{
    "table_info"sv,     "table_xinfo"sv,   "index_list"sv,       "index_info"sv,     "index_xinfo"sv,
    "foreign_key_list"sv, "foreign_key_check"sv, "integrity_check"sv, "quick_check"sv, "user_version"sv,
    "schema_version"sv, "application_id"sv, "journal_mode"sv,    "page_size"sv,      "page_count"sv,
    "freelist_count"sv, "encoding"sv,      "foreign_keys"sv,     "table_list"sv,     "database_list"sv,
    "collation_list"sv, "function_list"sv, "module_list"sv,      "pragma_list"sv,    "compile_options"sv,
    "data_version"sv,   "auto_vacuum"sv,   "cache_size"sv,       "busy_timeout"sv,   "synchronous"sv,
    "max_page_count"sv, "temp_store"sv,    "secure_delete"sv,    "mmap_size"sv,      "query_only"sv,
    "recursive_triggers"sv, "cell_size_check"sv, "wal_autocheckpoint"sv};
constexpr std::array kSqliteTablePragmas{"table_info"sv,       "table_xinfo"sv,       "index_list"sv,
                                         "index_info"sv,       "index_xinfo"sv,       "foreign_key_list"sv,
                                         "foreign_key_check"sv, "integrity_check"sv, "quick_check"sv};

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

constexpr const char* kEmptyQuery = "empty query";
constexpr const char* kControlCharacters = "the query holds control characters";
constexpr const char* kOneStatement = "one statement per query in read-only mode (a ';' in the middle is not allowed)";
constexpr const char* kNoComments = "comments are not allowed in read-only queries";
constexpr const char* kReportingPragmasOnly = "only pragmas that report something are allowed in read-only mode";
constexpr const char* kLoadCsv = "`LOAD CSV` reaches out to a file or URL — not allowed in read-only mode";
constexpr const char* kUnicodeEscapes =
    "Unicode-escaped names and strings (U&\"…\", U&'…') are not allowed in read-only mode";

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_ascii_letter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_identifier_byte(uint8_t c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$';
}
bool is_word_start(std::string_view text, size_t p) {
  if (p == 0) return true;
  auto before = static_cast<uint8_t>(text[p - 1]);
  return !is_ascii_letter(before) && before != '#' && before != '$' && before != '@' && before != '_';
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Unicode white space (the characters with the White_Space property), as
// (first byte sequence) lengths at the ends of UTF-8 text.
size_t whitespace_at_start(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  if (s.empty()) return 0;
  if ((b(0) >= 0x09 && b(0) <= 0x0D) || b(0) == 0x20) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    uint32_t c = (b(0) << 16) | (b(1) << 8) | b(2);
    if (c == 0xE19A80 /* U+1680 */ || (c >= 0xE28080 && c <= 0xE2808A) /* U+2000..200A */ ||
        c == 0xE280A8 || c == 0xE280A9 || c == 0xE280AF || c == 0xE2819F || c == 0xE38080)
      return 3;
  }
  return 0;
}
size_t whitespace_at_end(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (whitespace_at_start(tail) == len) return len;
  }
  return 0;
}
std::string_view trim_start(std::string_view s) {
  while (size_t n = whitespace_at_start(s)) s.remove_prefix(n);
  return s;
}
std::string_view trim_end(std::string_view s) {
  while (size_t n = whitespace_at_end(s)) s.remove_suffix(n);
  return s;
}
std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool has_control_characters(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<uint8_t>(s[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return true;
    // U+0080..U+009F
    if (c == 0xC2 && i + 1 < s.size() && static_cast<uint8_t>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

bool strips_literals(DbDialect d) {
  return d == DbDialect::Postgres || d == DbDialect::MySql || d == DbDialect::Sqlite || d == DbDialect::ClickHouse;
}

struct Stripped {
  std::string text;
  bool refused_comment = false;
};

// Single-quoted literals become '' so that their words do not count; other
// quoted spans stay. Absent when a quote is left open.
std::optional<Stripped> strip_literals(DbDialect dialect, const std::string& text) {
  Stripped out;
  out.text.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    bool opens = c == '\'' || c == '"' || c == '`' || (dialect == DbDialect::Sqlite && c == '[');
    if (opens) {
      char close = c == '[' ? ']' : c;
      size_t k = i + 1;
      size_t end = std::string::npos;
      while (true) {
        size_t found = text.find(close, k);
        if (found == std::string::npos) return std::nullopt;
        if (close != ']' && found + 1 < text.size() && text[found + 1] == close) {
          k = found + 2;
          continue;
        }
        end = found;
        break;
      }
      if (c == '\'')
        out.text += "''";
      else
        out.text.append(text, i, end - i + 1);
      i = end + 1;
      continue;
    }
    if (is_comment_start(dialect, text, i)) {
      out.refused_comment = true;
      return out;
    }
    out.text += c;
    ++i;
  }
  return out;
}

bool valid_pragma_name_part(std::string_view part) {
  if (part.empty()) return false;
  return std::all_of(part.begin(), part.end(),
                     [](char c) { return is_identifier_byte(static_cast<uint8_t>(c)) || c == '"'; });
}

std::optional<std::string> check_pragma(std::string_view text) {
  std::string_view rest = trim(trim_start(text).substr(6));
  if (rest.find('=') != std::string_view::npos) return kReportingPragmasOnly;
  std::string_view name = rest;
  std::optional<std::string_view> argument;
  if (size_t open = rest.find('('); open != std::string_view::npos) {
    name = trim(rest.substr(0, open));
    std::string_view after = trim_end(rest.substr(open + 1));
    if (after.empty() || after.back() != ')') return kReportingPragmasOnly;
    argument = trim(after.substr(0, after.size() - 1));
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    parts.push_back(trim(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 2) return kReportingPragmasOnly;
  for (auto part : parts)
    if (!valid_pragma_name_part(part)) return kReportingPragmasOnly;
  std::string_view pragma = parts.back();
  if (!argument) {
    if (!listed(kSqliteReportingPragmas, pragma)) return kReportingPragmasOnly;
    return std::nullopt;
  }
  if (!listed(kSqliteTablePragmas, pragma)) return kReportingPragmasOnly;
  for (char c : *argument) {
    auto b = static_cast<uint8_t>(c);
    if (!(is_identifier_byte(b) || c == ' ' || c == '"' || c == '\'' || c == '.')) return kReportingPragmasOnly;
  }
  return std::nullopt;
}

std::span<const std::string_view> dialect_words(DbDialect dialect) {
  switch (dialect) {
    case DbDialect::Postgres: return kPostgresWords;
    case DbDialect::MySql: return kMySqlWords;
    case DbDialect::Sqlite:
    case DbDialect::D1: return kSqliteWords;
    case DbDialect::Mssql: return kMssqlWords;
    default: return {};
  }
}

std::span<const std::string_view> denied_prefixes(DbDialect dialect) {
  switch (dialect) {
    case DbDialect::Postgres: return kPostgresPrefixes;
    case DbDialect::Mssql: return kMssqlPrefixes;
    default: return {};
  }
}

// PostgreSQL's U&"..." and U&'...' spell names and strings with escapes
// (U&"lo\005fexport" is lo_export), which would hide a word from the checks.
// Blanks before the quote are refused too, whatever the server makes of them.
bool has_unicode_escapes(std::string_view lowered) {
  for (size_t p = lowered.find("u&"); p != std::string_view::npos; p = lowered.find("u&", p + 1)) {
    std::string_view after = trim_start(lowered.substr(p + 2));
    if (!after.empty() && (after.front() == '"' || after.front() == '\'')) return true;
  }
  return false;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  bool in_space = false;
  while (!text.empty()) {
    if (size_t n = whitespace_at_start(text)) {
      if (!in_space) out += ' ';
      in_space = true;
      text.remove_prefix(n);
      continue;
    }
    in_space = false;
    out += text.front();
    text.remove_prefix(1);
  }
  return out;
}

// The first of the written words, then of the dialect's words, in `text`.
std::optional<std::string> denied_word(DbDialect dialect, std::string_view text) {
  for (auto word : kWriteWords)
    if (contains_word(text, word, false)) return fmt::format("`{}` is not allowed in read-only mode", ascii_upper(word));
  for (auto word : dialect_words(dialect))
    if (contains_word(text, word, false)) return fmt::format("`{}` is not allowed in read-only mode", ascii_upper(word));
  return std::nullopt;
}

// What follows the first WHERE, LIKE or ILIKE of a listing statement; empty
// when it has none.
std::string_view listing_filter(std::string_view text) {
  size_t from = text.size();
  for (std::string_view word : {"where"sv, "like"sv, "ilike"sv}) {
    for (size_t p = text.find(word); p != std::string_view::npos && p < from; p = text.find(word, p + 1)) {
      size_t end = p + word.size();
      if (is_word_start(text, p) && (end == text.size() || !is_identifier_byte(static_cast<uint8_t>(text[end])))) {
        from = end;
        break;
      }
    }
  }
  return text.substr(from);
}

// The length of the span at the start of `text` that its first character
// quotes (that character doubled inside stands for itself); 0 when the span
// is not closed.
size_t quoted_length(std::string_view text) {
  const char quote = text.front();
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] != quote) continue;
    if (i + 1 < text.size() && text[i + 1] == quote) {
      ++i;
      continue;
    }
    return i + 1;
  }
  return 0;
}

// The length of the MySQL name at the start of `text`: a run of identifier
// bytes or a backquoted span; 0 when there is none.
size_t name_length(std::string_view text) {
  if (text.starts_with('`')) return quoted_length(text);
  size_t n = 0;
  while (n < text.size() && is_identifier_byte(static_cast<uint8_t>(text[n]))) ++n;
  return n;
}

// MySQL's DESC and DESCRIBE either list a table's columns (DESC t,
// DESC db.t column, DESC t 'pattern%') or, like EXPLAIN, explain a
// statement, whose subqueries the server may run while it plans them.
// `rest` follows the first word. Only a table, with at most a column or a
// pattern after it, is a listing: it holds nothing the server evaluates. A
// statement of that shape (DESC SELECT x) calls nothing either.
bool describes_table(std::string_view rest) {
  // The server reads backslash escapes in strings, this scan does not.
  if (rest.find('\\') != std::string_view::npos) return false;
  rest = trim_start(rest);
  size_t n = name_length(rest);
  if (n == 0) return false;
  rest.remove_prefix(n);
  if (rest.starts_with('.')) {  // the table after its database
    rest.remove_prefix(1);
    n = name_length(rest);
    if (n == 0) return false;
    rest.remove_prefix(n);
  }
  rest = trim_start(rest);
  if (rest.empty()) return true;
  n = (rest.front() == '\'' || rest.front() == '"') ? quoted_length(rest) : name_length(rest);
  return n > 0 && trim_start(rest.substr(n)).empty();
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

std::span<const std::string_view> allowed_first_keywords(DbDialect dialect) {
  switch (dialect) {
    case DbDialect::Postgres: return kPostgresFirst;
    case DbDialect::MySql: return kMySqlFirst;
    case DbDialect::Sqlite:
    case DbDialect::D1: return kSqliteFirst;
    case DbDialect::Mssql: return kMssqlFirst;
    case DbDialect::ClickHouse: return kClickHouseFirst;
    case DbDialect::Cassandra: return kCassandraFirst;
    case DbDialect::Influx: return kInfluxFirst;
  }
  return {};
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

std::optional<std::string> check_sql(DbDialect dialect, std::string_view query) {
  std::string_view text = trim(query);
  while (!text.empty() && text.back() == ';') text = trim_end(text.substr(0, text.size() - 1));
  if (text.empty()) return kEmptyQuery;
  if (has_control_characters(text)) return kControlCharacters;
  if (text.find(';') != std::string_view::npos) return kOneStatement;

  std::string lowered = ascii_lower(text);
  std::string checked = lowered;
  bool quoting_is_plain = lowered.find('\\') == std::string::npos && lowered.find('$') == std::string::npos;
  if (strips_literals(dialect) && quoting_is_plain) {
    if (auto stripped = strip_literals(dialect, lowered)) {
      if (stripped->refused_comment) return kNoComments;
      checked = std::move(stripped->text);
    }
  }
  for (size_t i = 0; i < checked.size(); ++i)
    if (is_comment_start(dialect, checked, i)) return kNoComments;
  if (dialect == DbDialect::Postgres && has_unicode_escapes(checked)) return kUnicodeEscapes;

  std::string_view body = trim_start(checked);
  size_t letters = 0;
  while (letters < body.size() && is_ascii_letter(static_cast<uint8_t>(body[letters]))) ++letters;
  std::string_view first = body.substr(0, letters);

  if ((dialect == DbDialect::Sqlite || dialect == DbDialect::D1) && first == "pragma") return check_pragma(checked);

  auto allowed = allowed_first_keywords(dialect);
  if (std::find(allowed.begin(), allowed.end(), first) == allowed.end()) {
    std::string list;
    for (auto word : allowed) list += (list.empty() ? "" : "/") + ascii_upper(word);
    return fmt::format("read-only mode runs only {} statements", list);
  }

  if (dialect == DbDialect::ClickHouse) {
    if (auto function = outside_function(checked)) {
      if (function->table) return fmt::format("table function `{}` is not allowed in read-only mode", function->name);
      return fmt::format("function `{}` reads a file of the server — not allowed in read-only mode", function->name);
    }
  }

  bool listing = first == "show" || first == "exists" ||
                 ((first == "describe" || first == "desc") &&
                  (dialect != DbDialect::MySql || describes_table(body.substr(letters))));
  if (listing && (dialect == DbDialect::MySql || dialect == DbDialect::ClickHouse)) {
    // The listing's own words (SHOW CREATE TABLE) are not checked, but the
    // filter of SHOW ... WHERE / LIKE is an expression the server evaluates.
    return denied_word(dialect, listing_filter(checked));
  }
  if (!(listing && dialect == DbDialect::Postgres)) {
    if (auto refused = denied_word(dialect, checked)) return refused;
  }
  for (auto prefix : denied_prefixes(dialect))
    if (contains_word(checked, prefix, true)) return fmt::format("`{}…` is not allowed in read-only mode", prefix);
  if (dialect == DbDialect::Mssql && collapse_whitespace(checked).find("next value for") != std::string::npos)
    return "`NEXT VALUE FOR` advances a sequence — not allowed in read-only mode";
  return std::nullopt;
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
      return fmt::format("`{}` is not allowed in read-only mode", ascii_upper(word));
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
