#include "db_readonly/mysql_functions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "db_readonly/gate_text.h"
#include "db_readonly/mysql_builtin_names.h"
#include "db_readonly/sql_words.h"

namespace korvane::db_readonly {

namespace {

using namespace std::string_view_literals;

// INFORMATION_SCHEMA's tables whose reading resets InnoDB's compression
// statistics, for every session of the server.
constexpr std::array kResettingTables{"innodb_cmp_per_index_reset"sv, "innodb_cmp_reset"sv,
                                      "innodb_cmpmem_reset"sv};

}  // namespace

std::optional<std::string> mysql_call_refusal(std::string_view name, bool qualified) {
  // The gate's own MySQL words (built-in functions that reach a file of the
  // server or leave state behind, and the plugins' loadable functions it
  // names) are checked before the database's name is looked at: MariaDB also
  // calls its built-in functions after the names of its modes' schemas
  // (mariadb_schema.uuid_short(), oracle_schema.load_file(…)), and a stored
  // function of such a name is refused with them.
  if (is_dialect_word(DbDialect::MySql, name)) return word_not_allowed(name);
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
                     ascii_upper(name));
}

}  // namespace korvane::db_readonly
