// Neo4j connections through the exports, against a scripted server that
// answers the transactional HTTP endpoint ("POST /db/{name}/tx/commit",
// {"statements":[{"statement": ...}]}) and keeps what it was sent.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "db/db_calls.h"
#include "db/servers.h"
#include "db/http/http_fake.h"

namespace korvane::test {
namespace {

using Json = nlohmann::ordered_json;
using Lines = std::vector<std::string>;

// A statement result with these columns and rows.
Json result(Lines columns, std::vector<Json> rows) {
  Json data = Json::array();
  for (auto& row : rows) data.push_back(Json{{"row", std::move(row)}, {"meta", Json::array()}});
  return Json{{"columns", std::move(columns)}, {"data", std::move(data)}};
}

FakeHttpReply answer(const Json& first_result) {
  return {.body = Json{{"results", Json::array({first_result})}, {"errors", Json::array()}}.dump()};
}

FakeHttpReply failure(const Json& errors, int status = 200) {
  return {.status = status, .body = Json{{"results", Json::array()}, {"errors", errors}}.dump()};
}

// What the scripted server answers, by statement.
FakeHttpReply neo4j(const FakeHttpRequest& request) {
  std::string statement = Json::parse(request.body)["statements"][0]["statement"];
  static const std::map<std::string, FakeHttpReply> replies{
      {"RETURN 1", answer(result({"1"}, {Json::array({1})}))},
      {"SHOW DATABASES YIELD name RETURN DISTINCT name",
       answer(result({"name"}, {Json::array({"system"}), Json::array({"neo4j"}), Json::array({"neo4j"})}))},
      {"CALL db.labels() YIELD label RETURN label",
       answer(result({"label"}, {Json::array({"Person"}), Json::array({"Odd`Label"}), Json::array({"Movie"}),
                                 Json::array({"Unsure"})}))},
      {"MATCH (n:`Person`) RETURN count(n)", answer(result({"count(n)"}, {Json::array({3})}))},
      {"MATCH (n:`Odd``Label`) RETURN count(n)", answer(result({"count(n)"}, {Json::array({7})}))},
      {"MATCH (n:`Movie`) RETURN count(n)", failure(Json::array({{{"message", "Movie counts are down"}}}))},
      {"MATCH (n:`Unsure`) RETURN count(n)", answer(result({"count(n)"}, {Json::array({"many"})}))},
      {"MATCH (n:`Person`) WITH n LIMIT 100 UNWIND keys(n) AS k RETURN DISTINCT k",
       answer(result({"k"}, {Json::array({"name"}), Json::array({"born"})}))},
      {"MATCH (p) RETURN p.name, p, p.born, p.none",
       answer([] {
         Json r = result({"p.name", "p", "p.born", "p.none"},
                         {Json::array({"Ada", {{"name", "Ada"}, {"born", 1815}}, 1815, nullptr}),
                          Json::array({std::string(4097, 'x'), Json::array({1, true}), 1.5, false})});
         r["data"].push_back(Json{{"meta", Json::array()}});
         r["columns"].push_back(7);
         return r;
       }())},
      {"BROKEN", failure(Json::array({{{"code", "Neo.ClientError.Statement.SyntaxError"}, {"message", "Invalid input 'B'"}}}))},
      {"NAMELESS", failure(Json::array({Json::object()}))},
      {"UNAUTHORIZED", failure(Json::array({{{"message", "The client is unauthorized due to authentication failure."}}}), 401)},
      {"NOT JSON", {.body = "<html>", .content_type = "text/html"}},
      {"NOTHING", {.body = R"({"results":[],"errors":[]})"}},
  };
  auto it = replies.find(statement);
  return it != replies.end() ? it->second : answer(result({"x"}, {Json::array({"ok"})}));
}

struct Neo4jTest : ::testing::Test {
  FakeHttpServer fake{neo4j};
  OpenArgs args(const std::string& database = "", const std::string& user = "") {
    OpenArgs a;
    a.engine = "neo4j";
    a.port = fake.port();
    a.database = database;
    a.user = user;
    a.password = kDbPassword;
    return a;
  }
  // "target | access-mode | statement" of each request since the last call.
  Lines sent() {
    Lines lines;
    for (const auto& r : fake.requests()) {
      std::string statement = Json::parse(r.body)["statements"][0]["statement"];
      lines.push_back(r.target + " | " + r.header("access-mode") + " | " + statement);
    }
    fake.forget_requests();
    return lines;
  }
};

TEST_F(Neo4jTest, OpenProbesWithTheDefaultUser) {
  ASSERT_EQ(db_open("neo", args("", "")).kind, 0);
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/db/neo4j/tx/commit");
  EXPECT_EQ(requests[0].body, R"({"statements":[{"statement":"RETURN 1"}]})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // "neo4j:s3cret pw"
  EXPECT_EQ(requests[0].header("authorization"), "Basic bmVvNGo6czNjcmV0IHB3");
  EXPECT_EQ(requests[0].header("access-mode"), "<none>");
  db_close("neo");

  auto failed = args();
  failed.port = 1;
  EXPECT_EQ(db_open("neo", failed).kind, 1);
  failed.ssl_mode = "verify-fully";
  EXPECT_EQ(db_open("neo", failed).payload.s, "unknown TLS mode: verify-fully");
}

TEST_F(Neo4jTest, QueriesAndErrors) {
  ASSERT_EQ(db_open("neo-q", args("my db", "korvane")).kind, 0);
  sent();
  auto rows = db_query("neo-q", "MATCH (p) RETURN p.name, p, p.born, p.none", 2);
  ASSERT_EQ(rows.error, "");
  EXPECT_EQ(rows.columns, (Lines{"p.name", "p", "p.born", "p.none", ""}));
  EXPECT_EQ(rows.column_types, (Lines{"", "", "", "", ""}));
  EXPECT_EQ(rows.rows_json, R"([["Ada","{\"name\":\"Ada\",\"born\":1815}","1815",null],[")" + std::string(4096, 'x') +
                                "\u2026" + R"(","[1,true]","1.5","false"]])");
  EXPECT_TRUE(rows.truncated);
  EXPECT_FALSE(db_query("neo-q", "MATCH (p) RETURN p.name, p, p.born, p.none", 3).truncated);
  EXPECT_EQ(sent(), (Lines{"/db/my%20db/tx/commit | <none> | MATCH (p) RETURN p.name, p, p.born, p.none",
                           "/db/my%20db/tx/commit | <none> | MATCH (p) RETURN p.name, p, p.born, p.none"}));
  // The database of the call wins over the connection's.
  EXPECT_EQ(db_query("neo-q", "RETURN 2", 10, "other~db").rows_json, R"([["ok"]])");
  EXPECT_EQ(sent(), Lines{"/db/other~db/tx/commit | <none> | RETURN 2"});

  const std::pair<const char*, std::string> errors[] = {
      {"BROKEN", "Invalid input 'B'"},
      {"NAMELESS", "query failed"},
      {"UNAUTHORIZED", "The client is unauthorized due to authentication failure."},
      {"NOT JSON", "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value "
                   "- invalid literal; last read: '<'"},
  };
  for (const auto& [statement, error] : errors) EXPECT_EQ(db_query("neo-q", statement).error, error);
  auto nothing = db_query("neo-q", "NOTHING");
  EXPECT_EQ(nothing.error, "");
  EXPECT_EQ(nothing.rows_json, "[]");
  EXPECT_TRUE(nothing.columns.empty());
  db_close("neo-q");
}

TEST_F(Neo4jTest, ReadOnlyMarksTheRequestAndSendsNoWrite) {
  ASSERT_EQ(db_open("neo-ro", args("app")).kind, 0);
  sent();
  EXPECT_EQ(db_query_read_only("neo-ro", "MATCH (n) RETURN n.x").rows_json, R"([["ok"]])");
  EXPECT_EQ(db_query_read_only("neo-ro", "CALL db.labels()").error, "");
  EXPECT_EQ(sent(), (Lines{"/db/app/tx/commit | READ | MATCH (n) RETURN n.x", "/db/app/tx/commit | READ | CALL db.labels()"}));
  // Writes in either spelling (GQL's INSERT is CREATE) and the commands
  // that move databases between servers never reach the server.
  const std::pair<const char*, std::string> refused[] = {
      {"MATCH (n) DETACH DELETE n", "`DELETE` is not allowed in read-only mode"},
      {"CREATE (n:Person {name: 'x'})", "`CREATE` is not allowed in read-only mode"},
      {"CALL db.createLabel('x')", "procedure `db.createlabel` is not allowed in read-only mode"},
      {"INSERT (n:X {a: 1})", "`INSERT` is not allowed in read-only mode"},
      {"MATCH (a), (b) INSERT (a)-[:R]->(b)", "`INSERT` is not allowed in read-only mode"},
      {"REALLOCATE DATABASES", "`REALLOCATE` is not allowed in read-only mode"},
      {"DRYRUN REALLOCATE DATABASES", "`REALLOCATE` is not allowed in read-only mode"},
      {"DEALLOCATE DATABASES FROM SERVER 'x'", "`DEALLOCATE` is not allowed in read-only mode"},
      {"ENABLE SERVER 'x'", "`ENABLE` is not allowed in read-only mode"},
      {"LOAD CSV FROM 'http://127.0.0.1:1/x.csv' AS r RETURN r",
       "`LOAD CSV` reaches out to a file or URL — not allowed in read-only mode"},
  };
  for (const auto& [query, error] : refused) EXPECT_EQ(db_query_read_only("neo-ro", query).error, error) << query;
  EXPECT_TRUE(sent().empty());
  db_close("neo-ro");
}

TEST_F(Neo4jTest, Listings) {
  ASSERT_EQ(db_open("neo-l", args()).kind, 0);
  sent();
  EXPECT_EQ(db_databases("neo-l").items, (Lines{"neo4j", "system"}));
  EXPECT_EQ(sent(), Lines{"/db/system/tx/commit | <none> | SHOW DATABASES YIELD name RETURN DISTINCT name"});
  // Counts one label after the other; a failed or unreadable count is -1.
  EXPECT_EQ(db_tables("neo-l").items,
            (Lines{"|Movie|table|-1", "|Odd`Label|table|7", "|Person|table|3", "|Unsure|table|-1"}));
  EXPECT_EQ(sent(), (Lines{"/db/neo4j/tx/commit | <none> | CALL db.labels() YIELD label RETURN label",
                           "/db/neo4j/tx/commit | <none> | MATCH (n:`Person`) RETURN count(n)",
                           "/db/neo4j/tx/commit | <none> | MATCH (n:`Odd``Label`) RETURN count(n)",
                           "/db/neo4j/tx/commit | <none> | MATCH (n:`Movie`) RETURN count(n)",
                           "/db/neo4j/tx/commit | <none> | MATCH (n:`Unsure`) RETURN count(n)"}));
  EXPECT_EQ(db_columns("neo-l", "", "", "Person").items, (Lines{"name||null||-", "born||null||-"}));
  EXPECT_EQ(db_table_overview("neo-l", "", "", "Person").payload.s,
            R"({"columns":[{"name":"name","type":"","nullable":true,"pk":false,"default":null},)"
            R"({"name":"born","type":"","nullable":true,"pk":false,"default":null}],)"
            R"("indexes":[],"foreign_keys":[],"grants":[]})");
  db_close("neo-l");
}

TEST(Neo4jDatabases, AReplyWithoutRowsNamesTheDefaultDatabase) {
  FakeHttpServer fake([](const FakeHttpRequest&) { return answer(result({"name"}, {})); });
  OpenArgs a;
  a.engine = "neo4j";
  a.port = fake.port();
  ASSERT_EQ(db_open("neo-empty", a).kind, 0);
  EXPECT_EQ(db_databases("neo-empty").items, Lines{"neo4j"});
  EXPECT_TRUE(db_tables("neo-empty").items.empty());
  db_close("neo-empty");
}

}  // namespace
}  // namespace korvane::test
