// The name lists behind the read-only gates: which calls, tables and
// settings each dialect lets through, and the refusal for the others.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "db_readonly/mysql_functions.h"

namespace korvane::db_readonly {
namespace {

std::string denied(const std::string& word) { return "`" + word + "` is not allowed in read-only mode"; }

std::string not_built_in(const std::string& name) {
  return "function `" + name +
         "` is not one of the server's built-in functions, so it may be a plugin's, which can reach files or other "
         "servers — read-only mode calls a stored function only by its database's name (`db." +
         name + "(…)`)";
}

struct Call {
  std::string name;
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
      // A stored function of that name runs inside the read-only transaction.
      {"get_lock", true, ""},
      // Near misses of listed names.
      {"concat_", false, not_built_in("concat_")},
      {"", false, not_built_in("")},
  };
  for (const Call& call : calls)
    EXPECT_EQ(mysql_call_refusal(call.name, call.qualified).value_or(""), call.refusal)
        << call.name << (call.qualified ? " qualified" : "");
}

TEST(ReadOnlyLists, MysqlResettingTables) {
  const std::pair<std::string, std::string> tables[] = {{"innodb_cmp_reset", "INNODB_CMP_RESET"},
                                                        {"innodb_cmpmem_reset", "INNODB_CMPMEM_RESET"},
                                                        {"innodb_cmp_per_index_reset", "INNODB_CMP_PER_INDEX_RESET"}};
  for (const auto& [table, upper] : tables)
    EXPECT_EQ(mysql_name_refusal(table).value_or(""),
              "`" + upper + "` resets the server's statistics when it is read — not allowed in read-only mode");
  for (std::string name : {"innodb_cmp", "innodb_cmpmem", "innodb_cmp_per_index", "tables", "reset"})
    EXPECT_EQ(mysql_name_refusal(name), std::nullopt) << name;
}

}  // namespace
}  // namespace korvane::db_readonly
