#include "db_readonly/mysql_functions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "db_readonly/mysql_builtin_names.h"
#include "db_readonly/word_refusal.h"

namespace korvane::db_readonly {

namespace {

using namespace std::string_view_literals;

// Built-in functions that reach a file of the server or leave state behind
// past the query: user locks outlive the transaction on the connection that
// took them. And loadable functions that plugins shipped with the server
// define, which fall under the rule for all loadable functions anyway but
// are named with the gate's usual refusal all the same: Spider's run statements
// on other servers, SphinxSE's connects to a search server, Mroonga's runs
// Groonga commands, CONNECT's write, convert or read files of the server or
// set defaults of the whole server, and the well-known sys_exec/sys_eval run
// shell commands.
constexpr std::array kRefused{
    "bbin_file"sv, "bfile_bjson"sv, "bfile_convert"sv, "bfile_make"sv, "bson_file"sv, "bsonset_def_prec"sv,
    "bsonset_grp_size"sv, "get_lock"sv, "is_free_lock"sv, "is_used_lock"sv, "jbin_file"sv, "jfile_bjson"sv,
    "jfile_convert"sv, "jfile_make"sv, "json_file"sv, "jsonset_grp_size"sv, "load_file"sv, "mroonga_command"sv,
    "release_all_locks"sv, "release_lock"sv, "sphinx_snippets"sv, "spider_bg_direct_sql"sv, "spider_copy_tables"sv,
    "spider_direct_sql"sv, "spider_flush_table_mon_cache"sv, "spider_ping_table"sv, "sys_eval"sv, "sys_exec"sv};
static_assert(std::is_sorted(kRefused.begin(), kRefused.end()));

// INFORMATION_SCHEMA's tables whose reading resets InnoDB's compression
// statistics, for every session of the server.
constexpr std::array kResettingTables{"innodb_cmp_per_index_reset"sv, "innodb_cmp_reset"sv,
                                      "innodb_cmpmem_reset"sv};

}  // namespace

std::optional<std::string> mysql_call_refusal(std::string_view name, bool qualified) {
  // Checked before the database's name is looked at: MariaDB also calls its
  // built-in functions after the names of its modes' schemas
  // (mariadb_schema.uuid_short(), oracle_schema.load_file(…)), and a stored
  // function of such a name is refused with them.
  if (std::binary_search(kRefused.begin(), kRefused.end(), name)) return word_not_allowed(name);
  // Its counter belongs to the whole server and moves also in a read-only
  // transaction that is rolled back.
  if (name == "uuid_short") return "`UUID_SHORT` moves a counter of the whole server — not allowed in read-only mode";
  // Otherwise a name after a database's is a stored function, which runs
  // inside the read-only transaction, or one of those built-in functions:
  // the server resolves no loadable function so.
  if (qualified || mysql_names::is_server_name(name)) return std::nullopt;
  return fmt::format(
      "function `{0}` is not one of the server's built-in functions, so it may be a plugin's, which can reach files "
      "or other servers — read-only mode calls a stored function only by its database's name (`db.{0}(…)`)",
      name);
}

std::optional<std::string> mysql_name_refusal(std::string_view name) {
  if (std::find(kResettingTables.begin(), kResettingTables.end(), name) == kResettingTables.end()) return std::nullopt;
  return fmt::format("`{}` resets the server's statistics when it is read — not allowed in read-only mode",
                     upper_word(name));
}

}  // namespace korvane::db_readonly
