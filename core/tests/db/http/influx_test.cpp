// InfluxDB connections against a real influxd, through the exports.
#include <gtest/gtest.h>

#include <memory>

#include "db/db_calls.h"
#include "db/servers.h"

namespace korvane::test {
namespace {

std::unique_ptr<InfluxServer> running;
std::unique_ptr<TlsInfluxServer> tls_running;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ProgramServer<InfluxServer>(running));
const auto* const kTlsEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProgramServer<TlsInfluxServer>(tls_running));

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

TEST(Influx, OverHttps) {
  struct Case {
    const char* ssl_mode;
    bool ca_trusted;
    bool opens;
  };
  // Verification holds to the trusted authority; "require" encrypts without
  // it; plain HTTP is no way into a server that speaks HTTPS alone.
  for (const Case& c : {Case{"verify-full", true, true}, Case{"verify-full", false, false},
                        Case{"require", false, true}, Case{"disable", true, false}}) {
    SCOPED_TRACE(std::string(c.ssl_mode) + (c.ca_trusted ? ", authority trusted" : ""));
    if (c.ca_trusted) setenv("SSL_CERT_FILE", tls_running->ca_file().c_str(), 1);
    auto a = args();
    a.port = tls_running->port();
    a.ssl_mode = c.ssl_mode;
    auto opened = db_open("influx-https", a);
    EXPECT_EQ(opened.kind, c.opens ? 0 : 1) << opened.payload.s;
    if (c.opens) {
      EXPECT_EQ(db_query("influx-https", "SHOW DATABASES").error, "");
    }
    db_close("influx-https");
    unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace korvane::test
