// RabbitMQ connections against a real broker's management API, through the
// exports.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/db_calls.h"
#include "db/servers.h"

namespace korvane::test {
namespace {

std::unique_ptr<RabbitMqServer> running;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ProgramServer<RabbitMqServer>(running));

using Lines = std::vector<std::string>;

// The broker's default account, signed in with when the fields are empty.
OpenArgs args(const std::string& vhost = "/") {
  return OpenArgs{.engine = "rabbitmq", .port = running->port(), .database = vhost};
}

struct Opened : OpenedConnection {
  explicit Opened(const std::string& name, const OpenArgs& a = args()) : OpenedConnection(name, a) {}
};

// The broker counts a queue's messages a moment after they arrive: waits
// until the queue listing shows `rows`.
QueryReply queues_once_settled(const std::string& id, const std::string& rows, const std::string& vhost = "") {
  QueryReply listed;
  for (int i = 0; i < 300; ++i) {
    listed = db_query(id, "queues", 1000, vhost);
    if (listed.rows_json == rows) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return listed;
}

TEST(RabbitMq, ConsoleRoundTrip) {
  Opened c("rabbit");
  for (const char* line : {"create-queue orders", "publish orders  hello world ", "publish orders second"}) {
    auto done = db_query(c.id, line);
    EXPECT_EQ(done.error, "") << line;
    EXPECT_EQ(done.rows_affected, 1) << line;
    EXPECT_EQ(done.rows_json, "[]") << line;
  }
  EXPECT_EQ(db_query(c.id, "publish nowhere x").error, "not routed — does the queue exist?");

  auto queues = queues_once_settled(c.id, R"([["orders","2","running"]])");
  EXPECT_EQ(queues.rows_json, R"([["orders","2","running"]])");
  EXPECT_EQ(queues.columns, (Lines{"queue", "messages", "state"}));
  EXPECT_EQ(queues.column_types, (Lines{"", "", ""}));
  EXPECT_EQ(db_query(c.id, "").rows_json, queues.rows_json);  // the empty line lists queues too

  // A peek puts the messages back: the second shows them redelivered.
  auto peek = db_query(c.id, "orders");
  ASSERT_EQ(peek.error, "");
  EXPECT_EQ(peek.columns, (Lines{"routing_key", "payload", "redelivered", "properties"}));
  EXPECT_EQ(peek.rows_json, R"([["orders","hello world","false","[]"],["orders","second","false","[]"]])");
  EXPECT_EQ(db_query(c.id, "orders", 1).rows_json, R"([["orders","hello world","true","[]"]])");

  auto exchanges = db_query(c.id, "exchanges");
  ASSERT_EQ(exchanges.error, "");
  EXPECT_EQ(exchanges.columns, (Lines{"exchange", "type"}));
  EXPECT_NE(exchanges.rows_json.find(R"(["","direct"])"), std::string::npos) << exchanges.rows_json;
  EXPECT_NE(exchanges.rows_json.find(R"(["amq.topic","topic"])"), std::string::npos) << exchanges.rows_json;

  EXPECT_EQ(db_query(c.id, "purge orders").rows_affected, 1);
  EXPECT_EQ(db_query(c.id, "orders").rows_json, "[]");
  EXPECT_EQ(db_query(c.id, "delete-queue orders").rows_affected, 1);
  EXPECT_EQ(db_query(c.id, "queues").rows_json, "[]");
  EXPECT_EQ(db_query(c.id, "purge orders").error.rfind("HTTP 404: ", 0), 0u);

  const std::vector<std::pair<std::string, std::string>> usage{
      {"publish orders", "publish <queue> <payload>"},
      {"publish", "publish <queue> <payload>"},
      {"purge  ", "purge <queue>"},
      {"create-queue", "create-queue <name>"},
      {"delete-queue", "delete-queue <name>"},
  };
  for (const auto& [line, error] : usage) EXPECT_EQ(db_query(c.id, line).error, error) << line;
}

TEST(RabbitMq, RowLimits) {
  Opened c("rabbit-limits");
  ASSERT_EQ(db_query(c.id, "create-queue many").error, "");
  ASSERT_EQ(db_query(c.id, "create-queue more").error, "");
  for (int i = 0; i < 60; ++i) ASSERT_EQ(db_query(c.id, "publish many m" + std::to_string(i)).error, "");
  // A peek takes at most 50 messages, however many rows the caller allows.
  for (auto [max_rows, rows] : {std::pair(500, 50), std::pair(-1, 50), std::pair(5, 5), std::pair(0, 0)}) {
    auto peek = db_query(c.id, "many", max_rows);
    ASSERT_EQ(peek.error, "") << max_rows;
    EXPECT_EQ(nlohmann::json::parse(peek.rows_json).size(), static_cast<size_t>(rows)) << max_rows;
    EXPECT_FALSE(peek.truncated);
  }
  // Queue rows past the limit are cut, and the result says so.
  queues_once_settled(c.id, R"([["many","60","running"],["more","0","running"]])");
  auto first = db_query(c.id, "queues", 1);
  EXPECT_EQ(first.rows_json, R"([["many","60","running"]])");
  EXPECT_TRUE(first.truncated);
  EXPECT_FALSE(db_query(c.id, "queues", 2).truncated);
  db_query(c.id, "delete-queue many");
  db_query(c.id, "delete-queue more");
}

TEST(RabbitMq, ReadOnlyChangesNothing) {
  Opened c("rabbit-readonly");
  ASSERT_EQ(db_query(c.id, "create-queue kept").error, "");
  ASSERT_EQ(db_query(c.id, "publish kept original").error, "");
  const std::string kPeek =
      "read-only mode lists queues and exchanges only: peeking at messages takes them off the queue and puts them "
      "back, which counts as a delivery";
  const std::vector<std::pair<std::string, std::string>> refused{
      {"publish kept more", "`publish` changes the broker — not allowed in read-only mode"},
      {"purge kept", "`purge` changes the broker — not allowed in read-only mode"},
      {"create-queue fresh", "`create-queue` changes the broker — not allowed in read-only mode"},
      {"delete-queue kept", "`delete-queue` changes the broker — not allowed in read-only mode"},
      {"kept", kPeek},
  };
  for (const auto& [line, error] : refused) EXPECT_EQ(db_query_read_only(c.id, line).error, error) << line;
  // One message, never delivered, and no new queue.
  auto listed = queues_once_settled(c.id, R"([["kept","1","running"]])");
  EXPECT_EQ(listed.rows_json, R"([["kept","1","running"]])");
  EXPECT_EQ(db_query_read_only(c.id, "queues").rows_json, listed.rows_json);
  EXPECT_EQ(db_query_read_only(c.id, "exchanges").error, "");
  EXPECT_EQ(db_query(c.id, "kept").rows_json, R"([["kept","original","false","[]"]])");
  db_query(c.id, "delete-queue kept");
}

TEST(RabbitMq, VirtualHostsAndListings) {
  Opened c("rabbit-vhosts");
  // A virtual host whose name needs encoding in every path.
  std::string base = "http://127.0.0.1:" + std::to_string(running->port());
  auto made = run_command("curl -sf -u guest:guest -X PUT " + base + "/api/vhosts/a%20b%2Fc~ && curl -sf -u guest:guest"
                          " -X PUT -H 'content-type: application/json' -d '{\"configure\":\".*\",\"write\":\".*\","
                          "\"read\":\".*\"}' " + base + "/api/permissions/a%20b%2Fc~/guest");
  ASSERT_EQ(made.status, 0) << made.output;
  const std::string vhost = "a b/c~";
  ASSERT_EQ(db_query(c.id, "create-queue zeta", 10, vhost).error, "");
  ASSERT_EQ(db_query(c.id, "create-queue Alpha", 10, vhost).error, "");
  ASSERT_EQ(db_query(c.id, "publish zeta one", 10, vhost).error, "");
  queues_once_settled(c.id, R"([["Alpha","0","running"],["zeta","1","running"]])", vhost);

  EXPECT_EQ(db_databases(c.id).items, (Lines{"/", vhost}));
  EXPECT_EQ(db_tables(c.id, vhost).items, (Lines{"|Alpha|table|0", "|zeta|table|1"}));
  EXPECT_EQ(db_tables(c.id).items, Lines{});  // the connection's own virtual host, "/"
  Lines peek_columns{"routing_key||null||-", "payload||null||-", "redelivered||null||-", "properties||null||-"};
  EXPECT_EQ(db_columns(c.id, vhost, "", "zeta").items, peek_columns);
  EXPECT_EQ(db_columns(c.id, "", "", "").items, peek_columns);
  EXPECT_EQ(db_table_overview(c.id, vhost, "", "zeta").payload.s,
            R"({"columns":[{"name":"routing_key","type":"","nullable":true,"pk":false,"default":null},)"
            R"({"name":"payload","type":"","nullable":true,"pk":false,"default":null},)"
            R"({"name":"redelivered","type":"","nullable":true,"pk":false,"default":null},)"
            R"({"name":"properties","type":"","nullable":true,"pk":false,"default":null}],)"
            R"("indexes":[],"foreign_keys":[],"grants":[]})");
  EXPECT_EQ(db_tables(c.id, "missing").error.rfind("HTTP 404: ", 0), 0u);
}

TEST(RabbitMq, OpenSignsInWithTheDefaultAccountWhereFieldsAreEmpty) {
  auto a = args();
  a.user = "guest";  // with an empty password: the default account's
  EXPECT_EQ(db_open("rabbit-user", a).kind, 0);
  db_close("rabbit-user");
  a.password = "wrong";
  auto refused = db_open("rabbit-wrong", a);
  EXPECT_EQ(refused.payload.s.rfind("HTTP 401: ", 0), 0u) << refused.payload.s;
  EXPECT_EQ(db_query("rabbit-wrong", "queues").error, "database connection not found");
  a = args();
  a.user = "nobody";
  EXPECT_EQ(db_open("rabbit-nobody", a).payload.s.rfind("HTTP 401: ", 0), 0u);
  a = args();
  a.ssl_mode = "verify_full";
  EXPECT_EQ(db_open("rabbit-mode", a).payload.s, "unknown TLS mode: verify_full");
  a.ssl_mode = "verify-full";  // the broker speaks plain HTTP: never a fallback to it
  EXPECT_EQ(db_open("rabbit-mode", a).kind, 1);
}

}  // namespace
}  // namespace korvane::test
