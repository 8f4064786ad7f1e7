// The names the read-only gate lets a MySQL or MariaDB query call, held to
// the installed server: every function and keyword the server lists is on
// the gate's lists or refused on purpose, every built-in function listed
// for it is one the server resolves, and none listed for newer servers is.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "db/sql/mariadb_program.h"
#include "db_readonly/mysql_builtin_names.h"
#include "db_readonly/mysql_functions.h"

namespace korvane::test {
namespace {

namespace names = db_readonly::mysql_names;

bool listed(std::span<const std::string_view> list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Whether the server resolves `name` followed by "(" as one of its own:
// a name it does not know answers "FUNCTION app.name does not exist" for
// every count of arguments (some built-ins are known for one count only).
bool server_resolves(const std::string& id, const std::string& name) {
  for (const char* arguments : {"()", "(1)", "(1, 1)", "(1, 1, 1)"}) {
    auto reply = db_query(id, "SELECT " + name + arguments);
    if (reply.error.find("does not exist") == std::string::npos) return true;
  }
  return false;
}

TEST(MysqlNames, ServerFunctionsAndKeywordsAreListedOrRefused) {
  OpenedConnection c("my-names", mariadb_args());
  auto functions = first_cells(c.id, "SELECT lower(function) FROM information_schema.sql_functions");
  ASSERT_GT(functions.size(), 200u);
  for (const std::string& name : functions) {
    auto refusal = db_readonly::mysql_call_refusal(name, false);
    // Refused on purpose, then, not as an unknown name.
    if (refusal) {
      EXPECT_FALSE(refusal->starts_with("function `")) << name << ": " << *refusal;
    }
  }
  auto keywords = first_cells(c.id, "SELECT lower(word) FROM information_schema.keywords");
  ASSERT_GT(keywords.size(), 500u);
  for (const std::string& word : keywords) EXPECT_TRUE(listed(names::grammar_words(), word)) << word;
}

TEST(MysqlNames, ListedFunctionsAreTheServersOwn) {
  OpenedConnection c("my-names-resolved", mariadb_args());
  for (std::string_view name : names::installed_functions())
    EXPECT_TRUE(server_resolves(c.id, std::string(name))) << name << " is not the installed server's";
  for (std::string_view name : names::newer_functions())
    EXPECT_FALSE(server_resolves(c.id, std::string(name))) << name << " is the installed server's: list it so";
}

TEST(MysqlNames, TablesThatResetWhenReadAreRefused) {
  OpenedConnection c("my-names-reset", mariadb_args());
  auto tables = first_cells(c.id,
                       "SELECT lower(table_name) FROM information_schema.tables "
                       "WHERE table_schema = 'information_schema' AND table_name LIKE '%reset%'");
  EXPECT_EQ(tables.size(), 3u);
  for (const std::string& table : tables) EXPECT_TRUE(db_readonly::mysql_name_refusal(table)) << table;
}

}  // namespace
}  // namespace korvane::test
