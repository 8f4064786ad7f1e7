// The SQL gate's readers: texts that read differently in each dialect, and
// what the gate makes of them. The installed servers' own reading of such
// texts is held against the readers in the engine tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_readonly/guard.h"
#include "db_readonly/sql_gate.h"

namespace korvane::db_readonly {
namespace {

using D = DbDialect;
using Names = std::vector<std::string>;

std::string denied(const std::string& word) { return "`" + word + "` is not allowed in read-only mode"; }
std::string prefix(const std::string& word) { return "`" + word + "…` is not allowed in read-only mode"; }
std::string unreadable(const std::string& why) {
  return "the query cannot be read as the server reads it (" + why + ") — not allowed in read-only mode";
}
const std::string kComments = "comments are not allowed in read-only queries";
const std::string kEscapedNames = "quoted names with the escapes \\x or \\N are not allowed in read-only mode";

TEST(ReadOnlySqlReaders, WhatEachDialectReads) {
  struct Case {
    D dialect;
    std::string query;
    std::string refusal;  // empty: passes
  };
  const Case cases[] = {
      // PostgreSQL: '@' and '#' are operators, a quoted name names the same
      // function, a number ends before a name glued to it
      {D::Postgres, "select @lo_export(oid, '/path/out') from pg_largeobject_metadata", prefix("lo_")},
      {D::Postgres, "select @pg_read_file('/path/secret')::int", prefix("pg_read_")},
      {D::Postgres, "select 1#pg_terminate_backend(pid)::int from pg_stat_activity where usename = 'x'",
       prefix("pg_terminate")},
      {D::Postgres, "select |/pg_sleep(1), ~set_config('a.b', 'c', false)", denied("SET_CONFIG")},
      {D::Postgres, "select \"lo_export\"(1, '/x'), \"Pg_Sleep\"(1)", prefix("pg_sleep")},
      {D::Postgres, "select 1e5pg_sleep(1)", prefix("pg_sleep")},
      {D::Postgres, "select x$pg_sleep(1), \"a\"\"pg_sleep\"(1) from t", ""},
      // strings: E'…' escapes, dollar quoting, continuation over a line break
      {D::Postgres, "select e'\\'', pg_sleep(1)", prefix("pg_sleep")},
      {D::Postgres, "select $q$ ' $q$, pg_sleep(1)", prefix("pg_sleep")},
      {D::Postgres, "select $1, $a$pg_sleep(1)$a$ from t", ""},
      {D::Postgres, "select 'a'\n'b', b'01', x'1f' from t", ""},
      {D::Postgres, "select 'a' 'b'", ""},
      {D::Postgres, "select 1 @-- x\n", kComments},
      {D::Postgres, "select 1 */* x */", kComments},
      {D::Postgres, "select $a$ never closed", unreadable("a dollar-quoted string is not closed")},
      {D::Postgres, "select \"never closed", unreadable("a quoted name is not closed")},
      // MySQL and MariaDB: variables, comments only where the server sees
      // them, names that start with digits, numbers that end before a name
      {D::MySql, "select @lo_export, @@global.max_connections, @`load_file`, @\"x\" from t", ""},
      {D::MySql, "select 1--1, 2 - -3", ""},
      {D::MySql, "select 1 --\tx", kComments},
      {D::MySql, "select 1 /*!50000 , load_file('/etc/passwd') */", kComments},
      {D::MySql, "select 1 /*M!100000 , sleep(1) */", kComments},
      {D::MySql, "select 1e1load_file('/etc/passwd')", denied("LOAD_FILE")},
      {D::MySql, "select 0x1fload_file, 1load_file, t.1e1 from t", ""},
      {D::MySql, "select _utf8mb4'a' as a, n'b', x'1f', b'01' from t", ""},
      {D::MySql, "select x'zz'", unreadable("a hexadecimal or bit string holds other characters")},
      {D::MySql, "select `load_file`('/etc/passwd')", denied("LOAD_FILE")},
      // a table that resets statistics when read, also where a listing names it
      {D::MySql, "show columns from information_schema.`innodb_cmp_reset`",
       "`INNODB_CMP_RESET` resets the server's statistics when it is read — not allowed in read-only mode"},
      // under ANSI_QUOTES "…" names a function; without backslash escapes a
      // backslash ends nothing
      {D::MySql, "select \"load_file\"('/etc/passwd')", denied("LOAD_FILE")},
      {D::MySql, "select 'a\\', load_file('/etc/passwd'), '\\'", denied("LOAD_FILE")},
      {D::MySql, "select 'a\\'', 1", ""},
      // SQLite (and D1): four quotings, and parameters whose name may carry
      // a "(…)" suffix that the server reads as part of the name
      {D::Sqlite, "select [load_extension]('x')", denied("LOAD_EXTENSION")},
      {D::Sqlite, "select `writefile`('x', 'y')", denied("WRITEFILE")},
      {D::Sqlite, "select :a, @b, ?1, $c::d(e) from t", ""},
      {D::Sqlite, "select x'0102', 'it''s' from t", ""},
      {D::Sqlite, "select x'012'", unreadable("a blob holds other characters")},
      {D::Sqlite, "select 'abc", unreadable("a string is not closed")},
      {D::D1, "select \"edit\"('x')", denied("EDIT")},
      // ClickHouse: backslash escapes in names and strings alike, and names
      // split at white space past ASCII
      {D::ClickHouse, "select 'a\\'', `b\\`` from t", ""},
      {D::ClickHouse, "select \"u\\\"rl\"('x'), `s\\`3`('y')", ""},
      {D::ClickHouse, "select 1 # x", kComments},
      // \xHH and \N spell other letters than the lowercased text shows; the
      // escapes that give a letter or a control character read as the letter
      {D::ClickHouse, "select `has\\x43olumnInTable`('h:9000', 'default', 'one', 'dummy')", kEscapedNames},
      {D::ClickHouse, "select \"hasColumn\\NInTable\"('h:9000', 'default', 'one', 'dummy')", kEscapedNames},
      {D::ClickHouse, "select 1 as $a$, `\\x75rl`('h'), 2 as x$a$", kEscapedNames},
      {D::ClickHouse, "select `hasColumnIn\\Table`('h:9000', 'default', 'one', 'dummy')",
       "`hasColumnInTable` with a host connects to that host — not allowed in read-only mode"},
      {D::ClickHouse, "select `a\\tb`, 'c\\x41' from t", ""},
      // SQL Server: temporary tables, variables, nested quoting
      {D::Mssql, "select [a]]b], \"c\"\"d\" from #t where x = @v", ""},
      {D::Mssql, "select * from [sp_who]", prefix("sp_")},
      {D::Mssql, "select 'a''drop'", denied("DROP")},
      // Cassandra and InfluxQL
      {D::Cassandra, "select $$ drop $$ from t", denied("DROP")},
      {D::Cassandra, "select a from t where b = :c and d = 123e4567-e89b-12d3-a456-426614174000", ""},
      {D::Cassandra, "select 1delete from t", denied("DELETE")},
      {D::Influx, "select a from m where b =~ /x-y/ or c !~ /'/", ""},
      {D::Influx, "select a from m where time > now() - 1h", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_sql(c.dialect, c.query).value_or(""), c.refusal)
        << "query: " << c.query << " dialect " << static_cast<int>(c.dialect);
}

// The calls each reader sees, in every reading the gate makes.
TEST(ReadOnlySqlReaders, Calls) {
  struct Case {
    D dialect;
    std::string query;
    Names calls;
  };
  const Case cases[] = {
      {D::Postgres, "select @abs(-1), 1#f(2), \"G\"(3), x.h (4) from t", {"abs", "f", "g", "h"}},
      {D::Postgres, "select e'f(', 'g(', $$h($$, i(1)", {"i"}},
      // a backslash: read with and without standard_conforming_strings
      {D::Postgres, "select 'a\\', f(1), '\\'", {"f"}},
      {D::MySql, "select f(1), db.g(2), `h`(3), @v, 1e1i(4)", {"f", "g", "h", "i"}},
      // names declared with their columns are no calls (a keyword before
      // "(" is, for the list of callable names to tell)
      {D::MySql,
       "with recursive c (n) as (select 1), d(m) as (select f(1)) select g(2) from c join (select 1) as e (a)",
       {"f", "g", "join"}},
      {D::ClickHouse, "with f(1) as x, g(2) as y select x", {"f", "g"}},
      // "…" under ANSI_QUOTES names a function
      {D::MySql, "select \"f\"(1)", {"f"}},
      {D::Sqlite, "select [f](1), `g`(2), \"h\"(3), $v(x)", {"f", "g", "h"}},
      {D::ClickHouse, "select `f`(1), \"g\"(2), h(i(3), 4)", {"f", "g", "h", "i"}},
      // newer servers read $$…$$ as a string, the installed one as names
      {D::ClickHouse, "select $$f(1)$$", {"$$f"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sql_calls(c.dialect, c.query), c.calls) << c.query;
}

// ClickHouse's SETTINGS wherever a query gives them, and its calls with
// their top-level argument count.
TEST(ReadOnlySqlReaders, ClickHouseSettingsAndCalls) {
  const std::string compile = "setting `compile` does more than limit or format a read — not allowed in read-only mode";
  const std::pair<std::string, std::string> cases[] = {
      {"select k, count() from t group by k settings compile = 1, min_count_to_compile = 0", compile},
      {"select k from t settings max_threads = 1, compile = 1", compile},
      {"select * from (select 1 settings `compile` = 1)", compile},
      {"select 1 settings max_threads = -1, max_block_size = (1)", ""},
      {"select settings, settings.names from system.processes", ""},
      {"select 1 as settings", ""},
      // DESCRIBE works out a subquery's columns by evaluating its calls
      {"describe table (select hasColumnInTable('h:9000', 'default', 'one', 'dummy') as x)",
       "`hasColumnInTable` with a host connects to that host — not allowed in read-only mode"},
      {"desc (select hasColumnInTable('system', 'one', 'dummy') as x) settings compile = 1", compile},
      {"describe table numbers(10)", ""},
      // the parametric form f(params)(args) calls f with the second list
      {"select hasColumnInTable(1)('h:9000', 'default', 'one', 'dummy')",
       "`hasColumnInTable` with a host connects to that host — not allowed in read-only mode"},
      {"select quantiles(0.5, 0.9)(x), hasColumnInTable('system')('system', 'one', 'dummy') from t", ""},
  };
  for (const auto& [query, refusal] : cases)
    EXPECT_EQ(check_sql(D::ClickHouse, query).value_or(""), refusal) << query;
  // Nesting no server reads is refused rather than followed.
  const std::string deep = "select " + std::string(10001, '(') + "1" + std::string(10001, ')');
  EXPECT_EQ(check_sql(D::ClickHouse, deep).value_or(""),
            "the query nests parentheses more than 10000 deep, which no server reads — not allowed in read-only mode");
  EXPECT_EQ(check_sql(D::ClickHouse, "select " + std::string(10000, '(') + "1" + std::string(10000, ')')),
            std::nullopt);
  EXPECT_NE(check_sql(D::ClickHouse, "select hasColumnInTable('h:9000', 'default', 'one', 'dummy')"), std::nullopt);
  EXPECT_EQ(check_sql(D::ClickHouse, "select hasColumnInTable('default', 'one', f('a', 'b'))"), std::nullopt);
}

}  // namespace
}  // namespace korvane::db_readonly
