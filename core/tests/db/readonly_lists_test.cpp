// The name lists behind the read-only gates: which calls, tables and
// settings each dialect lets through, and the refusal for the others.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db_readonly/clickhouse_settings.h"
#include "db_readonly/mysql_functions.h"
#include "db_readonly/postgres_functions.h"

namespace korvane::db_readonly {
namespace {

// Builds the gate's usual refusal; callers pass the name already in upper case, so row "json_file"
// expects "`JSON_FILE` is not allowed in read-only mode".
std::string denied(const std::string& word) { return "`" + word + "` is not allowed in read-only mode"; }

// Builds the refusal for an unqualified MySQL call that is not on the built-in list. The name
// keeps the case it is given, and the empty name still yields this text, with empty backticks.
std::string not_built_in(const std::string& name) {
  return "function `" + name +
         "` is not one of the server's built-in functions, so it may be a plugin's, which can reach files or other "
         "servers — read-only mode calls a stored function only by its database's name (`db." +
         name + "(…)`)";
}

// One row of the MySQL call table: the lowercase name, whether the call is written after a
// database's name, and the text expected back.
struct Call {
  std::string name;
  // True for a call written as db.name(…). Such a call of an unlisted name passes (jsonget_string,
  // my_function), but names with their own refusal, such as get_lock and uuid_short, stay refused.
  bool qualified;
  std::string refusal;  // empty: passes
};

TEST(ReadOnlyLists, MysqlCalls) {
  const Call calls[] = {
      // Built-in functions, of the installed server and of newer ones.
      {"concat", false, ""},
      {"json_extract", false, ""},
      {"st_astext", false, ""},
      {"astext", false, ""},
      {"x", false, ""},
      {"last_insert_id", false, ""},
      {"sleep", false, ""},
      {"any_value", false, ""},
      {"bin_to_uuid", false, ""},
      {"vec_distance", false, ""},
      // Words of the grammar that take "(".
      {"in", false, ""},
      {"values", false, ""},
      {"over", false, ""},
      {"exists", false, ""},
      {"using", false, ""},
      {"json_table", false, ""},
      {"columns", false, ""},
      {"against", false, ""},
      {"cast", false, ""},
      {"if", false, ""},
      {"char", false, ""},
      {"lateral", false, ""},
      // Sequences: the read-only transaction refuses what would move them.
      {"nextval", false, ""},
      // Loadable functions: CONNECT's read and rewrite server files.
      {"jsonget_string", false, not_built_in("jsonget_string")},
      {"json_object_add", false, not_built_in("json_object_add")},
      {"envar", false, not_built_in("envar")},
      {"jsonget_string", true, ""},
      {"my_function", false, not_built_in("my_function")},
      {"my_function", true, ""},
      // Refused with the gate's usual words.
      {"json_file", false, denied("JSON_FILE")},
      {"spider_direct_sql", false, denied("SPIDER_DIRECT_SQL")},
      {"sys_exec", false, denied("SYS_EXEC")},
      {"load_file", false, denied("LOAD_FILE")},
      {"get_lock", false, denied("GET_LOCK")},
      {"release_all_locks", false, denied("RELEASE_ALL_LOCKS")},
      {"uuid_short", false, "`UUID_SHORT` moves a counter of the whole server — not allowed in read-only mode"},
      // MariaDB calls its built-in functions after its modes' schemas too
      // (mariadb_schema.uuid_short()).
      {"get_lock", true, denied("GET_LOCK")},
      {"uuid_short", true, "`UUID_SHORT` moves a counter of the whole server — not allowed in read-only mode"},
      // Near misses of listed names.
      {"concat_", false, not_built_in("concat_")},
      {"", false, not_built_in("")},
  };
  // value_or("") turns a passing call's nullopt into the empty text the rows use, so one
  // comparison checks both outcomes. The streamed name and "qualified" mark which row failed.
  for (const Call& call : calls)
    EXPECT_EQ(mysql_call_refusal(call.name, call.qualified).value_or(""), call.refusal)
        << call.name << (call.qualified ? " qualified" : "");
}

// The reset tables are refused only by their whole name. Their stems without "_reset", and the
// bare words "tables" and "reset", must come back as nullopt.
TEST(ReadOnlyLists, MysqlResettingTables) {
  // Each pair holds the name as queried and its upper-case spelling, which the refusal text
  // quotes.
  const std::pair<std::string, std::string> tables[] = {{"innodb_cmp_reset", "INNODB_CMP_RESET"},
                                                        {"innodb_cmpmem_reset", "INNODB_CMPMEM_RESET"},
                                                        {"innodb_cmp_per_index_reset", "INNODB_CMP_PER_INDEX_RESET"}};
  for (const auto& [table, upper] : tables)
    EXPECT_EQ(mysql_name_refusal(table).value_or(""),
              "`" + upper + "` resets the server's statistics when it is read — not allowed in read-only mode");
  // Compares with nullopt directly, so an empty refusal string would also count as a failure here.
  for (std::string name : {"innodb_cmp", "innodb_cmpmem", "innodb_cmp_per_index", "tables", "reset"})
    EXPECT_EQ(mysql_name_refusal(name), std::nullopt) << name;
}

// Settings pass only by list. Anything off the list gets the same refusal, including a near miss
// such as max_threads_ and a one-letter name.
TEST(ReadOnlyLists, ClickHouseSettings) {
  // Unlike denied, this text quotes the setting in the case it was given.
  auto refused = [](const std::string& name) {
    return "setting `" + name + "` does more than limit or format a read — not allowed in read-only mode";
  };
  const std::pair<std::string, std::string> settings[] = {
      {"max_threads", ""},
      {"max_block_size", ""},
      {"max_execution_time", ""},
      {"timeout_overflow_mode", ""},
      {"result_overflow_mode", ""},
      {"read_overflow_mode", ""},
      {"max_result_rows", ""},
      {"max_memory_usage", ""},
      {"receive_timeout", ""},
      {"output_format_json_quote_64bit_integers", ""},
      {"format_csv_delimiter", ""},
      {"join_use_nulls", ""},
      {"use_uncompressed_cache", ""},
      {"extremes", ""},
      // Newer servers'.
      {"output_format_pretty_row_numbers", ""},
      {"max_rows_to_read_leaf", ""},
      {"limit", ""},
      // Writes code into the data folder and runs the compiler.
      {"compile", refused("compile")},
      {"min_count_to_compile", refused("min_count_to_compile")},
      {"compile_expressions", refused("compile_expressions")},
      // Rows in the query log; trackers shared with other queries; another
      // query cancelled; a file of the server read.
      {"log_queries", refused("log_queries")},
      {"max_memory_usage_for_all_queries", refused("max_memory_usage_for_all_queries")},
      {"max_network_bandwidth_for_user", refused("max_network_bandwidth_for_user")},
      {"replace_running_query", refused("replace_running_query")},
      {"format_schema", refused("format_schema")},
      {"readonly", refused("readonly")},
      {"priority", refused("priority")},
      {"insert_quorum", refused("insert_quorum")},
      {"max_threads_", refused("max_threads_")},
      {"x", refused("x")},
  };
  // An empty expected refusal means the setting passes, through the same value_or("") mapping.
  for (const auto& [name, refusal] : settings)
    EXPECT_EQ(clickhouse_setting_refusal(name).value_or(""), refusal) << name;
}

// ClickHouse calls are judged by their lowercase name together with their top-level argument
// count.
TEST(ReadOnlyLists, ClickHouseCallsThatReachOut) {
  // The expected texts spell the function in mixed case, although every row passes the lowercase
  // name.
  const std::string host = "`hasColumnInTable` with a host connects to that host — not allowed in read-only mode";
  const std::string model = "`catboostEvaluate` reads a file of the server — not allowed in read-only mode";
  struct Row {
    std::string name;
    size_t arguments;
    std::string refusal;
  };
  // hascolumnintable passes with 3 arguments and is refused with 4 through 7. catboostevaluate is
  // refused at both counts tried, 0 and 3. hascolumnintable_ passes with 4, so only the exact name
  // triggers the count rule. hostname and dictget are unlisted and pass.
  const Row rows[] = {
      {"hascolumnintable", 3, ""},           {"hascolumnintable", 4, host},
      {"hascolumnintable", 5, host},         {"hascolumnintable", 6, host},
      {"hascolumnintable", 7, host},         {"catboostevaluate", 0, model},
      {"catboostevaluate", 3, model},        {"hascolumnintable_", 4, ""},
      {"hostname", 0, ""},                   {"dictget", 3, ""},
  };
  // The name and argument count are streamed so a failing row can be found.
  for (const Row& row : rows)
    EXPECT_EQ(clickhouse_call_refusal(row.name, row.arguments).value_or(""), row.refusal)
        << row.name << " " << row.arguments;
}

// For Postgres, a listed name gets the usual refusal. Unlisted names pass: the reading functions,
// pg_prewarm_ with its trailing underscore, and the empty name.
TEST(ReadOnlyLists, PostgresContribFunctions) {
  const std::pair<std::string, std::string> names[] = {
      {"pg_prewarm", denied("PG_PREWARM")},
      {"postgres_fdw_disconnect", denied("POSTGRES_FDW_DISCONNECT")},
      {"postgres_fdw_disconnect_all", denied("POSTGRES_FDW_DISCONNECT_ALL")},
      {"pg_stat_statements_reset", denied("PG_STAT_STATEMENTS_RESET")},
      {"heap_force_kill", denied("HEAP_FORCE_KILL")},
      {"xpath_table", denied("XPATH_TABLE")},
      {"pg_buffercache_evict", denied("PG_BUFFERCACHE_EVICT")},
      // What reads.
      {"pg_prewarm_", ""},
      {"postgres_fdw_get_connections", ""},
      {"pg_stat_statements", ""},
      {"pg_buffercache_pages", ""},
      {"pgstattuple", ""},
      {"bt_index_check", ""},
      {"get_raw_page", ""},
      {"xslt_process", ""},
      {"set_limit", ""},
      {"", ""},
  };
  // As in the other tables, value_or("") maps a passing name to the empty expected text.
  for (const auto& [name, refusal] : names) EXPECT_EQ(postgres_name_refusal(name).value_or(""), refusal) << name;
}

}  // namespace
}  // namespace korvane::db_readonly
