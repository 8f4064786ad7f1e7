#include "db_readonly/sql_words.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <span>
#include <unordered_map>

#include "db_readonly/gate_text.h"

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

// The refused words of a dialect by name, to their rank.
class WordRanks {
 public:
  explicit WordRanks(DbDialect dialect) {
    // A word on both lists keeps its first rank.
    size_t rank = 0;
    for (auto word : kWriteWords) ranks_.emplace(word, rank++);
    for (auto word : dialect_words(dialect)) ranks_.emplace(word, rank++);
    for (const auto& [word, rank] : ranks_) longest_ = std::max(longest_, word.size());
    for (auto prefix : denied_prefixes(dialect)) prefix_starts_.set(static_cast<uint8_t>(prefix.front()));
  }
  // Whether a refused prefix starts with `c`: most names start with none.
  bool may_start_prefix(uint8_t c) const { return prefix_starts_.test(c); }
  std::optional<size_t> rank(std::string_view name) const {
    if (name.size() > longest_) return std::nullopt;
    auto found = ranks_.find(name);
    if (found == ranks_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::unordered_map<std::string_view, size_t> ranks_;
  size_t longest_ = 0;
  std::bitset<256> prefix_starts_;
};

const WordRanks& word_ranks(DbDialect dialect) {
  static const std::array<WordRanks, 8> ranks{WordRanks(DbDialect::Postgres), WordRanks(DbDialect::MySql),
                                              WordRanks(DbDialect::Sqlite),   WordRanks(DbDialect::D1),
                                              WordRanks(DbDialect::Mssql),    WordRanks(DbDialect::ClickHouse),
                                              WordRanks(DbDialect::Cassandra), WordRanks(DbDialect::Influx)};
  return ranks[static_cast<size_t>(dialect)];
}

std::string_view listed_word(DbDialect dialect, size_t rank) {
  if (rank < kWriteWords.size()) return kWriteWords[rank];
  return dialect_words(dialect)[rank - kWriteWords.size()];
}

void keep_first(std::optional<size_t>& kept, std::optional<size_t> found) {
  if (found && (!kept || *found < *kept)) kept = found;
}

}  // namespace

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

std::optional<std::string> DeniedRanks::refusal(DbDialect dialect, bool words) const {
  if (words && word) return word_not_allowed(listed_word(dialect, *word));
  if (prefix) return fmt::format("`{}…` is not allowed in read-only mode", denied_prefixes(dialect)[*prefix]);
  return std::nullopt;
}

bool is_dialect_word(DbDialect dialect, std::string_view name) {
  auto rank = word_ranks(dialect).rank(name);
  return rank && *rank >= kWriteWords.size();
}

void rank_name(DbDialect dialect, std::string_view name, DeniedRanks& ranks) {
  keep_first(ranks.word, word_ranks(dialect).rank(name));
  if (name.empty() || !word_ranks(dialect).may_start_prefix(static_cast<uint8_t>(name.front()))) return;
  auto prefixes = denied_prefixes(dialect);
  for (size_t i = 0; i < prefixes.size(); ++i) {
    if (name.starts_with(prefixes[i])) {
      keep_first(ranks.prefix, i);
      break;
    }
  }
}

void rank_literal_words(DbDialect dialect, std::string_view text, DeniedRanks& ranks) {
  size_t run_end = 0;
  for (size_t p = 0; p < text.size(); ++p) {
    if (!is_identifier_byte(static_cast<uint8_t>(text[p])) || !is_word_start(text, p)) continue;
    if (run_end <= p) {
      run_end = p;
      while (run_end < text.size() && is_identifier_byte(static_cast<uint8_t>(text[run_end]))) ++run_end;
    }
    rank_name(dialect, text.substr(p, run_end - p), ranks);
  }
}

}  // namespace korvane::db_readonly
