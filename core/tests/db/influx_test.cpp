// InfluxDB connections against a real influxd, through the exports.
#include <gtest/gtest.h>

#include <memory>

#include "db/db_calls.h"
#include "db/servers.h"

namespace korvane::test {
namespace {

std::unique_ptr<InfluxServer> running;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ProgramServer<InfluxServer>(running));

OpenArgs args(const std::string& database = "metrics") {
  OpenArgs a;
  a.engine = "influxdb";
  a.port = running->port();
  a.database = database;
  return a;
}

struct Opened : OpenedConnection {
  explicit Opened(const std::string& name, const OpenArgs& a = args()) : OpenedConnection(name, a) {}
};

using Lines = std::vector<std::string>;

TEST(Influx, WritesQueriesAndListings) {
  Opened c("influx");
  ASSERT_EQ(db_query(c.id, "CREATE DATABASE metrics").error, "");
  auto written = db_query(c.id, "  insert cpu,host=a value=1.5 1000000000\ncpu,host=b value=2 2000000000");
  ASSERT_EQ(written.error, "");
  EXPECT_EQ(written.rows_affected, 1);
  EXPECT_EQ(written.rows_json, "[]");
  ASSERT_EQ(db_query(c.id, "INSERT mem,host=a used=7i 1000000000").error, "");
  auto rows = db_query(c.id, "SELECT * FROM cpu", 1);
  ASSERT_EQ(rows.error, "");
  EXPECT_EQ(rows.columns, (Lines{"time", "host", "value"}));
  EXPECT_EQ(rows.column_types, (Lines{"", "", ""}));
  EXPECT_EQ(rows.rows_json, R"([["1970-01-01T00:00:01Z","a","1.5"]])");
  EXPECT_TRUE(rows.truncated);
  EXPECT_EQ(db_query(c.id, "SELECT * FROM cpu", 10, "other").error, "database not found: other");
  // "insert" alone is no write: it goes to the query path, which refuses it.
  EXPECT_NE(db_query(c.id, "insert").error.find("error parsing query"), std::string::npos);
  EXPECT_EQ(db_query(c.id, "INSERT cpu value=").error.rfind("{\"error\":\"unable to parse", 0), 0u);

  EXPECT_EQ(db_databases(c.id).items, Lines{"metrics"});
  EXPECT_EQ(db_tables(c.id).items, (Lines{"|cpu|table|-1", "|mem|table|-1"}));
  EXPECT_EQ(db_columns(c.id, "", "", "cpu\"").items,
            (Lines{"time|timestamp|not null|pk|-", "host|tag|null||-", "value|float|null||-"}));
  EXPECT_EQ(db_table_overview(c.id, "", "", "mem").payload.s,
            R"({"columns":[{"name":"time","type":"timestamp","nullable":false,"pk":true,"default":null},)"
            R"({"name":"host","type":"tag","nullable":true,"pk":false,"default":null},)"
            R"({"name":"used","type":"integer","nullable":true,"pk":false,"default":null}],)"
            R"("indexes":[],"foreign_keys":[],"grants":[]})");
}

TEST(Influx, ReadOnlyWritesNothing) {
  Opened c("influx-readonly");
  ASSERT_EQ(db_query(c.id, "CREATE DATABASE guarded").error, "");
  ASSERT_EQ(db_query(c.id, "INSERT m v=1 1000000000", 10, "guarded").error, "");
  EXPECT_EQ(db_query_read_only(c.id, "DROP MEASUREMENT m", 10, "guarded").error,
            "read-only mode runs only SELECT/SHOW statements");
  EXPECT_EQ(db_query_read_only(c.id, "insert m v=2 2000000000", 10, "guarded").error,
            "read-only mode runs only SELECT/SHOW statements");
  auto count = db_query_read_only(c.id, "SELECT count(v) FROM m", 10, "guarded");
  EXPECT_EQ(count.rows_json, R"([["1970-01-01T00:00:00Z","1"]])");
}

TEST(Influx, OpenFailures) {
  auto closed = args();
  closed.port = 1;
  EXPECT_NE(db_open("influx-closed", closed).payload.s.find("onnect"), std::string::npos);
  EXPECT_EQ(db_query("influx-closed", "SHOW DATABASES").error, "database connection not found");
  // A mode that asks for verification never falls back to plain HTTP, and
  // an unknown one is refused.
  auto verified = args();
  verified.ssl_mode = "verify-full";
  EXPECT_NE(db_open("influx-verified", verified).payload.s.find("SSL"), std::string::npos);
  verified.ssl_mode = "verify_full";
  EXPECT_EQ(db_open("influx-verified", verified).payload.s, "unknown TLS mode: verify_full");
}

}  // namespace
}  // namespace korvane::test
