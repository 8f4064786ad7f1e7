// The settings and functions the read-only gate knows for ClickHouse, held
// to the installed server: every setting it lets through is one of the
// server's or marked as newer servers', and the function that connects to a
// host is the server's.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "db/http/clickhouse_program.h"
#include "db_readonly/clickhouse_settings.h"

namespace korvane::test {
namespace {

std::set<std::string> names_of(const std::string& id, const std::string& table) {
  auto names = first_cells(id, "SELECT name FROM " + table);
  return {names.begin(), names.end()};
}

TEST(ClickHouseNames, ReadSettingsAreTheServersOrNewer) {
  OpenedConnection c("ch-settings", clickhouse_args(running->port()));
  auto settings = names_of(c.id, "system.settings");
  ASSERT_GT(settings.size(), 100u);
  for (std::string_view name : db_readonly::clickhouse_read_settings())
    EXPECT_TRUE(settings.contains(std::string(name))) << name << " is not the installed server's";
  for (std::string_view name : db_readonly::clickhouse_newer_read_settings())
    EXPECT_FALSE(settings.contains(std::string(name))) << name << " is the installed server's: list it so";
  // The settings the gate is there for are the server's, and refused.
  for (const char* name : {"compile", "min_count_to_compile", "log_queries", "replace_running_query"}) {
    EXPECT_TRUE(settings.contains(name)) << name;
    EXPECT_TRUE(db_readonly::clickhouse_setting_refusal(name)) << name;
  }
}

TEST(ClickHouseNames, FunctionsThatReachOutAreTheServersOrNewer) {
  OpenedConnection c("ch-functions", clickhouse_args(running->port()));
  auto functions = names_of(c.id, "system.functions");
  EXPECT_TRUE(functions.contains("hasColumnInTable"));
  EXPECT_TRUE(db_readonly::clickhouse_call_refusal("hascolumnintable", 4));
  // Newer servers'.
  EXPECT_FALSE(functions.contains("catboostEvaluate"));
}

}  // namespace
}  // namespace korvane::test
