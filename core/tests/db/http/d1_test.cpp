// D1 connections through the exports. The client always goes to the
// Cloudflare API's host over HTTPS; here it reaches a scripted server that
// stands in for that host: the test names it as the HTTPS proxy, so the
// client opens a tunnel to "api.cloudflare.com:443" through it, and trusts
// its certificate (issued by a test authority for that name) through
// SSL_CERT_FILE. The server keeps the tunnel target and every request.
#include <gtest/gtest.h>
#include <stdlib.h>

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

FakeHttpReply success(Json results, Json meta = Json::object()) {
  Json statement{{"results", std::move(results)}, {"success", true}, {"meta", std::move(meta)}};
  return {.body = Json{{"result", Json::array({statement})}, {"success", true}, {"errors", Json::array()}}.dump()};
}

FakeHttpReply failure(Json errors, int status = 400) {
  return {.status = status, .body = Json{{"result", nullptr}, {"success", false}, {"errors", std::move(errors)}}.dump()};
}

const std::string kTables =
    "SELECT name, type FROM sqlite_master WHERE type IN ('table','view')                  AND name NOT LIKE "
    "'sqlite_%' ORDER BY name";

FakeHttpReply d1(const FakeHttpRequest& request) {
  std::string sql = Json::parse(request.body)["sql"];
  static const std::map<std::string, FakeHttpReply> replies{
      {"SELECT 1", success(Json::array({{{"1", 1}}}))},
      {"SELECT rows", success(Json::parse(R"([{"a":1},{"b":"two","a":null},7,{"c":{"d":[1]}}])"))},
      {"UPDATE t SET a = 1", success(Json::array(), {{"changes", 3}, {"duration", 0.2}})},
      {"UPDATE odd", success(Json::array(), {{"changes", -1}})},
      {"SELECT nothing", {.body = R"({"result":[],"success":true,"errors":[]})"}},
      {"SELECT missing", failure(Json::array({{{"code", 7500}, {"message", "no such table: missing: SQLITE_ERROR"}}}))},
      {"SELECT silent", failure(Json::array())},
      {"SELECT html", {.status = 502, .body = "<html>bad gateway</html>", .content_type = "text/html"}},
      {kTables, success(Json::parse(
                    R"([{"name":"a","type":"table"},{"name":"v","type":"view"},{"name":""},{"type":"table"},{"name":5}])"))},
      {"PRAGMA table_info('o''k')",
       success(Json::parse(R"([{"cid":0,"name":"id","type":"INTEGER","notnull":1,"dflt_value":null,"pk":1},)"
                           R"({"cid":1,"name":"n","type":"TEXT","notnull":0,"dflt_value":"'x'","pk":0},)"
                           R"({"cid":2,"name":"m","notnull":"1","pk":"1"}])"))},
  };
  auto it = replies.find(sql);
  return it != replies.end() ? it->second : success(Json::array());
}

class D1Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates = std::make_unique<TempDir>();
    make_test_certificates(certificates->path(), "DNS:api.cloudflare.com");
    setenv("SSL_CERT_FILE", (certificates->path() / "ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() { certificates.reset(); }

  D1Test() { setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(api.port())).c_str(), 1); }

  static OpenArgs args(const std::string& account = "acc-1", const std::string& database = "db-1") {
    OpenArgs a;
    a.engine = "d1";
    a.host = account;
    a.port = 0;
    a.database = database;
    a.password = "tok3n";
    return a;
  }
  // The SQL of each request since the last call.
  Lines sent() {
    Lines lines;
    for (const auto& r : api.requests()) lines.push_back(Json::parse(r.body)["sql"]);
    api.forget_requests();
    return lines;
  }

  static std::unique_ptr<TempDir> certificates;
  FakeHttpServer api{d1, FakeHttpServer::Transport::TlsBehindConnect,
                     (certificates->path() / "server.pem").string(), (certificates->path() / "server.key").string()};
};

std::unique_ptr<TempDir> D1Test::certificates;

TEST_F(D1Test, RequestsGoToTheApiWithTheTokenAndEncodedIds) {
  ASSERT_EQ(db_open("d1", args("acc/../../zones", "db id?x=1#y")).kind, 0);
  auto requests = api.requests();
  ASSERT_EQ(requests.size(), 1u);
  const FakeHttpRequest& probe = requests[0];
  EXPECT_EQ(probe.tunnel, "api.cloudflare.com:443");
  EXPECT_EQ(probe.header("host"), "api.cloudflare.com");
  EXPECT_EQ(probe.method, "POST");
  EXPECT_EQ(probe.target, "/client/v4/accounts/acc%2F..%2F..%2Fzones/d1/database/db%20id%3Fx%3D1%23y/query");
  EXPECT_EQ(probe.header("authorization"), "Bearer tok3n");
  EXPECT_EQ(probe.header("content-type"), "application/json");
  EXPECT_EQ(probe.body, R"({"sql":"SELECT 1"})");
  db_close("d1");

  // Ids that are path steps of their own would move the request, token and
  // all, to another endpoint of the API: refused before anything is sent.
  api.forget_requests();
  EXPECT_EQ(db_open("d1", args("..")).payload.s, "invalid D1 account id: \"..\"");
  EXPECT_EQ(db_open("d1", args("acc", ".")).payload.s, "invalid D1 database id: \".\"");
  EXPECT_EQ(db_open("d1", args("acc", "")).payload.s, "invalid D1 database id: \"\"");
  EXPECT_TRUE(api.requests().empty());
}

TEST_F(D1Test, QueriesAndErrors) {
  ASSERT_EQ(db_open("d1-q", args()).kind, 0);
  auto rows = db_query("d1-q", "SELECT rows");
  ASSERT_EQ(rows.error, "");
  EXPECT_EQ(rows.columns, (Lines{"a", "b", "c"}));
  EXPECT_EQ(rows.column_types, (Lines{"", "", ""}));
  EXPECT_EQ(rows.rows_json, R"([["1",null,null],[null,"two",null],[null,null,null],[null,null,"{\"d\":[1]}"]])");
  EXPECT_FALSE(rows.truncated);
  EXPECT_EQ(rows.rows_affected, 0);
  // The columns come from every row, also those past the limit.
  auto cut = db_query("d1-q", "SELECT rows", 1);
  EXPECT_EQ(cut.columns, (Lines{"a", "b", "c"}));
  EXPECT_EQ(cut.rows_json, R"([["1",null,null]])");
  EXPECT_TRUE(cut.truncated);

  EXPECT_EQ(db_query("d1-q", "UPDATE t SET a = 1").rows_affected, 3);
  EXPECT_EQ(db_query("d1-q", "UPDATE odd").rows_affected, 0);
  auto nothing = db_query("d1-q", "SELECT nothing");
  EXPECT_EQ(nothing.error, "");
  EXPECT_EQ(nothing.rows_json, "[]");
  EXPECT_EQ(db_query("d1-q", "SELECT missing").error, "no such table: missing: SQLITE_ERROR");
  EXPECT_EQ(db_query("d1-q", "SELECT silent").error, "Cloudflare D1 request failed");
  EXPECT_EQ(db_query("d1-q", "SELECT html").error.rfind("[json.exception.parse_error.101]", 0), 0u);
  db_close("d1-q");
}

TEST_F(D1Test, ReadOnlySendsNoWrite) {
  ASSERT_EQ(db_open("d1-ro", args()).kind, 0);
  sent();
  EXPECT_EQ(db_query_read_only("d1-ro", "SELECT rows").error, "");
  EXPECT_EQ(db_query_read_only("d1-ro", "PRAGMA table_info('t')").error, "");
  EXPECT_EQ(sent(), (Lines{"SELECT rows", "PRAGMA table_info('t')"}));
  const std::pair<const char*, const char*> refused[] = {
      {"DELETE FROM t", "read-only mode runs only SELECT/WITH/EXPLAIN/VALUES statements"},
      {"SELECT 'delete'", "`DELETE` is not allowed in read-only mode"},
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", "`INSERT` is not allowed in read-only mode"},
      {"PRAGMA journal_mode = DELETE", "only pragmas that report something are allowed in read-only mode"},
  };
  for (const auto& [sql, refusal] : refused) EXPECT_EQ(db_query_read_only("d1-ro", sql).error, refusal) << sql;
  EXPECT_TRUE(sent().empty());
  db_close("d1-ro");
}

TEST_F(D1Test, Listings) {
  ASSERT_EQ(db_open("d1-l", args("acc", "my-db-id")).kind, 0);
  sent();
  EXPECT_EQ(db_databases("d1-l").items, Lines{"my-db-id"});
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(db_tables("d1-l").items, (Lines{"|a|table|-1", "|v|view|-1"}));
  EXPECT_EQ(sent(), Lines{kTables});
  EXPECT_EQ(db_columns("d1-l", "", "", "o'k").items,
            (Lines{"id|INTEGER|not null|pk|-", "n|TEXT|null||'x'", "m||null||-"}));
  EXPECT_EQ(sent(), Lines{"PRAGMA table_info('o''k')"});
  EXPECT_EQ(db_table_overview("d1-l", "", "", "o'k").payload.s,
            R"({"columns":[{"name":"id","type":"INTEGER","nullable":false,"pk":true,"default":null},)"
            R"({"name":"n","type":"TEXT","nullable":true,"pk":false,"default":"'x'"},)"
            R"({"name":"m","type":"","nullable":true,"pk":false,"default":null}],)"
            R"("indexes":[{"name":"PRIMARY KEY","unique":true,"columns":["id"]}],"foreign_keys":[],"grants":[]})");
  EXPECT_EQ(db_table_overview("d1-l", "", "", "none").payload.s,
            R"({"columns":[],"indexes":[],"foreign_keys":[],"grants":[]})");
  db_close("d1-l");
}

TEST_F(D1Test, CertificatesAreChecked) {
  // A certificate for another name, from the trusted authority.
  TempDir other;
  make_test_certificates(other.path(), "DNS:other.example");
  setenv("SSL_CERT_FILE", (other.path() / "ca.pem").c_str(), 1);
  FakeHttpServer wrong_name(d1, FakeHttpServer::Transport::TlsBehindConnect, (other.path() / "server.pem").string(),
                            (other.path() / "server.key").string());
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(wrong_name.port())).c_str(), 1);
  auto refused = db_open("d1-tls", args());
  EXPECT_EQ(refused.kind, 1);
  EXPECT_NE(refused.payload.s.find("api.cloudflare.com"), std::string::npos) << refused.payload.s;
  // The right name from an authority nobody trusts.
  setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(api.port())).c_str(), 1);
  refused = db_open("d1-tls", args());
  EXPECT_EQ(refused.kind, 1);
  EXPECT_NE(refused.payload.s.find("certificate"), std::string::npos) << refused.payload.s;
  setenv("SSL_CERT_FILE", (certificates->path() / "ca.pem").c_str(), 1);
  EXPECT_TRUE(wrong_name.requests().empty());
  EXPECT_TRUE(api.requests().empty());
}

}  // namespace
}  // namespace korvane::test
