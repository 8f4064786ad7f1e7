// ClickHouse connections through the exports: against a real
// clickhouse-server for what its version supports, and against a scripted
// HTTP server for the rest (the read-only retry, the catalogue columns the
// old server lacks), whose record shows the exact requests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <mutex>

#include "db/db_calls.h"
#include "db/servers.h"
#include "db/http/clickhouse_program.h"
#include "db/http/http_fake.h"

namespace korvane::test {

// One server for the whole program, started before the first test; the
// program's other sources use it too.
std::unique_ptr<ClickHouseServer> running;

namespace {

using Lines = std::vector<std::string>;

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ProgramServer<ClickHouseServer>(running));

OpenArgs args(uint16_t port, const std::string& database = "default", const std::string& user = kDbUser) {
  return clickhouse_args(port, database, user);
}

using Opened = OpenedConnection;

std::string one_cell(const std::string& id, const std::string& query) {
  auto reply = db_query(id, query);
  EXPECT_EQ(reply.error, "") << query;
  return reply.rows_json;
}

TEST(ClickHouse, QueriesAndListingsOnTheServer) {
  Opened c("ch", args(running->port()));
  auto created = db_query(c.id, "CREATE DATABASE IF NOT EXISTS shop");
  ASSERT_EQ(created.error, "");
  EXPECT_EQ(created.rows_json, "[]");
  EXPECT_TRUE(created.columns.empty());
  ASSERT_EQ(db_query(c.id, "CREATE TABLE shop.items (a UInt32, s Nullable(String), d String DEFAULT 'x') "
                           "ENGINE = MergeTree ORDER BY a")
                .error,
            "");
  ASSERT_EQ(db_query(c.id, "INSERT INTO shop.items (a, s) VALUES (1, 'one'), (2, NULL), (3, 'three')").error, "");

  auto rows = db_query(c.id, "SELECT a, s, d, toUInt64(a) * 10 AS big FROM items ORDER BY a", 2, "shop");
  ASSERT_EQ(rows.error, "");
  EXPECT_EQ(rows.columns, (Lines{"a", "s", "d", "big"}));
  EXPECT_EQ(rows.column_types, (Lines{"UInt32", "Nullable(String)", "String", "UInt64"}));
  EXPECT_EQ(rows.rows_json, R"([["1","one","x","10"],["2",null,"x","20"]])");
  EXPECT_TRUE(rows.truncated);
  EXPECT_EQ(db_query(c.id, "SELECT a FROM items", 3, "shop").truncated, false);

  EXPECT_EQ(db_query(c.id, "SELECT * FROM nowhere").error.rfind("Code: 60", 0), 0u);
  // A statement's own FORMAT clause wins over the request's: its reply is
  // no table, unless it names the request's format.
  EXPECT_EQ(db_query(c.id, "SELECT a FROM items FORMAT TSV", 10, "shop").error,
            "the query asks for its own output format (FORMAT TSV), which cannot be shown as a table: leave the "
            "FORMAT clause out");
  EXPECT_EQ(db_query(c.id, "SELECT a FROM items ORDER BY a FORMAT JSONCompact", 10, "shop").rows_json,
            R"([["1"],["2"],["3"]])");
  // The server sends stored bytes as they are, also when they are no UTF-8.
  EXPECT_EQ(one_cell(c.id, "SELECT unhex('41ff42') AS b"), "[[\"A\uFFFDB\"]]");
  EXPECT_EQ(db_databases(c.id).items, (Lines{"default", "shop", "system"}));
  // This server's system tables lack total_rows; its refusal comes back as
  // it stands (the listings themselves are checked on the scripted server).
  EXPECT_EQ(db_tables(c.id, "shop").error.rfind("Code: 47", 0), 0u);
}

TEST(ClickHouse, ReadOnlyOnTheServer) {
  Opened c("ch-readonly", args(running->port()));
  ASSERT_EQ(db_query(c.id, "CREATE DATABASE IF NOT EXISTS guarded").error, "");
  ASSERT_EQ(db_query(c.id, "CREATE TABLE guarded.t (a UInt8) ENGINE = Memory").error, "");
  ASSERT_EQ(db_query(c.id, "INSERT INTO guarded.t VALUES (1)").error, "");

  const std::string setting = "SELECT value FROM system.settings WHERE name = 'readonly'";
  EXPECT_EQ(db_query_read_only(c.id, setting).rows_json, R"([["2"]])");
  EXPECT_EQ(one_cell(c.id, setting), R"([["0"]])");

  EXPECT_EQ(db_query_read_only(c.id, "CREATE TABLE guarded.made (a UInt8) ENGINE = Memory").error,
            "read-only mode runs only SELECT/WITH/SHOW/DESCRIBE/DESC/EXISTS/EXPLAIN statements");
  EXPECT_EQ(db_query_read_only(c.id, "SELECT 1 FROM guarded.t; INSERT INTO guarded.t VALUES (2)").error,
            "one statement per query in read-only mode (a ';' in the middle is not allowed)");
  EXPECT_EQ(one_cell(c.id, "EXISTS TABLE guarded.made"), R"([["0"]])");
  EXPECT_EQ(one_cell(c.id, "SELECT count() FROM guarded.t"), R"([["1"]])");

  // An account the server keeps read-only refuses the setting, in this
  // version's words: the query runs without it, under the account's own.
  Opened reader("ch-reader", args(running->port(), "default", kClickHouseReader));
  EXPECT_EQ(db_query(reader.id, "SELECT 1").rows_json, R"([["1"]])");
  EXPECT_EQ(db_query_read_only(reader.id, "SELECT count() FROM guarded.t").rows_json, R"([["1"]])");
  EXPECT_EQ(db_query_read_only(reader.id, setting).rows_json, R"([["1"]])");
}

// What a hostile user tried through the read-only gate: table functions that
// reach past the server, here url() pointed at a listener that would have
// recorded the request (an InfluxDB there would have made the database).
// Only the server's own table functions run; nothing reached the listener
// and the server's databases are as they were.
TEST(ClickHouse, ReadOnlyBypassesLeaveTheServerAsItWas) {
  FakeHttpServer target([](const FakeHttpRequest&) { return FakeHttpReply{.body = "x\n"}; });
  Opened c("ch-bypass", args(running->port()));
  const auto databases = db_databases(c.id).items;
  const std::string url = "url('http://127.0.0.1:" + std::to_string(target.port()) +
                          "/query?q=CREATE+DATABASE+x', TSV, 'a String')";
  const std::string at_x = "url('http://127.0.0.1:" + std::to_string(target.port()) + "/x', TSV, 'dummy UInt8')";
  const std::string aliased_join = "select * from system.one as array join " + at_x + " using dummy";
  // The JOIN after an ARRAY JOIN of a column named array joins the table.
  const std::string array_join =
      "select * from (select 0 as dummy, [1] as array) array join array join " + at_x + " using dummy";
  auto function = [](const std::string& name) { return "table function `" + name + "` is not allowed in read-only mode"; };
  struct Row {
    std::string query;
    std::string error;  // empty: runs, with these rows
    std::string rows = "";
  };
  const Row rows[] = {
      {"select * from " + url, function("url")},
      {"SELECT * FROM\n  URL (" + url.substr(4), function("url")},
      {"select * from `url`(" + url.substr(4), function("url")},
      {"select * from numbers(1) as n, " + url, function("url")},
      {"select * from system.one any left join " + url + " using a", function("url")},
      // A table aliased with a word that is a keyword elsewhere.
      {aliased_join, function("url")},
      {"select * from system.one as where, " + url, function("url")},
      {"select * from (select * from " + url + ")", function("url")},
      {"select 1 where 'x' in (select a from " + url + ")", function("url")},
      {"select * from view(select * from " + url + ")", function("url")},
      {"describe table " + url, function("url")},
      {array_join, function("url")},
      {"select * from (select 0 as dummy, [1] as array) as s array join s.array join " + at_x + " using dummy",
       function("url")},
      {"select * from (select 0 as dummy, [1] as array) left array join array join " + at_x + " using dummy",
       function("url")},
      {"select (from " + url + " select 1)", function("url")},
      {"select * from remote('127.0.0.1:" + std::to_string(target.port()) + "', system.one)", function("remote")},
      {"select * from remoteSecure('127.0.0.1', system.one)", function("remotesecure")},
      {"select * from cluster('c', system.one)", function("cluster")},
      {"select * from mysql('127.0.0.1:1', 'd', 't', 'u', 'p')", function("mysql")},
      {"select * from file('f', TSV, 'a String')", function("file")},
      {"select * from executable('run.sh', TSV, 'a String')", function("executable")},
      // Newer servers read a file with file() wherever it is called.
      {"select file('secret.txt')", "function `file` reads a file of the server — not allowed in read-only mode"},
      {"select number from numbers(2)", "", R"([["0"],["1"]])"},
      {"select count() from numbers(3) as n where number in (select number from numbers(2))", "", R"([["2"]])"},
      // names of such functions, used as names
      {"select * from (select 0 as dummy, [1] as array) array join array", "", R"([["0","1"]])"},
      {"select url, remote from (select 'a' as url, 'b' as remote) array join [1] as file", "", R"([["a","b"]])"},
  };
  for (const Row& row : rows) {
    auto reply = db_query_read_only(c.id, row.query);
    EXPECT_EQ(reply.error, row.error) << row.query;
    EXPECT_EQ(reply.rows_json, row.rows) << row.query;
  }
  EXPECT_TRUE(target.requests().empty());
  EXPECT_EQ(db_databases(c.id).items, databases);
  // Outside read-only mode the same text does reach the listener.
  EXPECT_EQ(db_query(c.id, "select * from " + url).rows_json, R"([["x"]])");
  EXPECT_EQ(target.requests().size(), 1u);
  db_query(c.id, aliased_join);
  EXPECT_EQ(target.requests().size(), 2u);
  db_query(c.id, array_join);
  EXPECT_EQ(target.requests().size(), 3u);
}

// ---- the scripted server ----

const std::string kReadOnlyRefusal =
    "Code: 164. DB::Exception: Cannot modify 'readonly' setting in readonly mode. (READONLY) (version 23.8.1)\n";

FakeHttpReply ok(const std::string& body) { return {.status = 200, .body = body}; }
FakeHttpReply refused(const std::string& body) { return {.status = 500, .body = body, .content_type = "text/plain"}; }

// A scripted server whose answers the running test sets.
struct Scripted {
  Scripted()
      : server([this](const FakeHttpRequest& r) {
          std::lock_guard lock(mutex);
          return script(r);
        }) {}
  void set(std::function<FakeHttpReply(const FakeHttpRequest&)> next) {
    std::lock_guard lock(mutex);
    script = std::move(next);
    server.forget_requests();
  }
  // "target | body" of each request since the last set().
  Lines sent() const {
    Lines lines;
    for (const auto& r : server.requests()) lines.push_back(r.target + " | " + r.body);
    return lines;
  }
  std::mutex mutex;
  std::function<FakeHttpReply(const FakeHttpRequest&)> script = [](const FakeHttpRequest&) {
    return ok(R"({"meta":[{"name":"1","type":"UInt8"}],"data":[[1]]})");
  };
  FakeHttpServer server;
};

TEST(ClickHouseScripted, RequestShapeAndReplies) {
  Scripted fake;
  Opened c("ch-fake", args(fake.server.port(), "my db"));
  auto requests = fake.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const FakeHttpRequest& probe = requests[0];
  EXPECT_EQ(probe.method, "POST");
  EXPECT_EQ(probe.target, "/?database=my%20db&default_format=JSONCompact");
  EXPECT_EQ(probe.header("authorization"), "Basic a29ydmFuZTpzM2NyZXQgcHc=");
  EXPECT_EQ(probe.header("content-type"), "<none>");
  EXPECT_EQ(probe.body, "SELECT 1");

  struct Case {
    FakeHttpReply reply;
    std::string error;
    std::string rows_json{};
    Lines columns{};
    Lines types{};
  };
  const std::string long_text(4097, 'x');
  const Case cases[] = {
      {ok(""), "", "[]", {}, {}},
      {ok(" \n"), "", "[]", {}, {}},
      {refused(""), "query failed"},
      {refused("Code: 62. DB::Exception: Syntax error\r\nsecond line"), "Code: 62. DB::Exception: Syntax error"},
      {ok("not json"), "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while parsing "
                       "value - invalid literal; last read: 'no'"},
      {ok(R"({"meta":[{"name":"n","type":"UInt64"},{"name":"o"},{"type":"T"}],)"
          R"("data":[["18446744073709551615",{"k":[1]},null],7,[true,"s"]]})"),
       "",
       R"([["18446744073709551615","{\"k\":[1]}",null],[],["true","s"]])",
       {"n", "o", ""},
       {"UInt64", "", "T"}},
      {ok(R"({"meta":[{"name":"t","type":"String"}],"data":[[")" + long_text + R"("]]})"), "",
       R"([[")" + std::string(4096, 'x') + "\u2026\"]]", {"t"}, {"String"}},
  };
  for (const auto& item : cases) {
    fake.set([&](const FakeHttpRequest&) { return item.reply; });
    auto reply = db_query(c.id, "SELECT whatever");
    EXPECT_EQ(reply.error, item.error) << item.reply.body;
    if (!item.error.empty()) continue;
    EXPECT_EQ(reply.rows_json, item.rows_json) << item.reply.body;
    EXPECT_EQ(reply.columns, item.columns);
    EXPECT_EQ(reply.column_types, item.types);
    EXPECT_EQ(fake.sent(), Lines{"/?database=my%20db&default_format=JSONCompact | SELECT whatever"});
  }
}

TEST(ClickHouseScripted, ReadOnlyRetriesOnlyForAnAccountKeptReadOnly) {
  Scripted fake;
  Opened c("ch-ladder", args(fake.server.port(), "app"));
  const std::string guarded = "/?database=app&default_format=JSONCompact&readonly=2";
  const std::string plain = "/?database=app&default_format=JSONCompact";
  const std::string rows = R"({"meta":[{"name":"x","type":"UInt8"}],"data":[[5]]})";
  struct Case {
    const char* what;
    std::function<FakeHttpReply(const FakeHttpRequest&)> server;
    std::string error;
    Lines sent;
  };
  const Case cases[] = {
      {"the setting is accepted", [&](const FakeHttpRequest&) { return ok(rows); }, "", {guarded + " | SELECT x"}},
      {"the account is read-only: the query and the probe are refused, the query runs without the setting",
       [&](const FakeHttpRequest& r) {
         return r.target.ends_with("readonly=2") ? refused(kReadOnlyRefusal) : ok(rows);
       },
       "",
       {guarded + " | SELECT x", guarded + " | SELECT 1", plain + " | SELECT x"}},
      {"only the query is refused: the refusal stands",
       [&](const FakeHttpRequest& r) { return r.body == "SELECT x" ? refused(kReadOnlyRefusal) : ok(rows); },
       kReadOnlyRefusal.substr(0, kReadOnlyRefusal.size() - 1),
       {guarded + " | SELECT x", guarded + " | SELECT 1"}},
      {"the probe fails otherwise: the refusal stands",
       [&](const FakeHttpRequest& r) {
         return r.body == "SELECT x" ? refused(kReadOnlyRefusal) : refused("Code: 516. Authentication failed");
       },
       kReadOnlyRefusal.substr(0, kReadOnlyRefusal.size() - 1),
       {guarded + " | SELECT x", guarded + " | SELECT 1"}},
      {"another refusal is not retried",
       [&](const FakeHttpRequest&) { return refused("Code: 164. Cannot execute query in readonly mode"); },
       "Code: 164. Cannot execute query in readonly mode",
       {guarded + " | SELECT x"}},
  };
  for (const auto& item : cases) {
    fake.set(item.server);
    auto reply = db_query_read_only(c.id, "SELECT x");
    EXPECT_EQ(reply.error, item.error) << item.what;
    if (item.error.empty()) {
      EXPECT_EQ(reply.rows_json, R"([["5"]])") << item.what;
    }
    EXPECT_EQ(fake.sent(), item.sent) << item.what;
  }
  // The text gate runs first: nothing is sent for a write.
  fake.set([&](const FakeHttpRequest&) { return ok(""); });
  EXPECT_EQ(db_query_read_only(c.id, "ALTER TABLE t DELETE WHERE 1").error,
            "read-only mode runs only SELECT/WITH/SHOW/DESCRIBE/DESC/EXISTS/EXPLAIN statements");
  EXPECT_TRUE(fake.sent().empty());
}

TEST(ClickHouseScripted, Listings) {
  Scripted fake;
  Opened c("ch-listings", args(fake.server.port(), "it's\\db"));
  fake.set([](const FakeHttpRequest& r) {
    if (r.body == "SHOW DATABASES") return ok(R"({"data":[["default"],[],[5],"x",[null]]})");
    if (r.body.starts_with("SELECT name, engine"))
      return ok(R"({"data":[["a","MergeTree","12"],["v","View",null],["mv","MaterializedView","3"],)"
                R"(["m","Memory","+7"],["z","Log","x1"]]})");
    return ok(R"j({"data":[["a","UInt32",1,""],["b","Nullable(String)",1,"'x'"],["c","String",0,""],["d"]]})j");
  });
  const std::string target = "/?database=it%27s%5Cdb&default_format=JSONCompact";

  EXPECT_EQ(db_databases(c.id).items, (Lines{"default", "", "5", "", ""}));
  EXPECT_EQ(fake.sent(), Lines{target + " | SHOW DATABASES"});

  EXPECT_EQ(db_tables(c.id).items,
            (Lines{"|a|table|12", "|v|view|-1", "|mv|view|3", "|m|table|7", "|z|table|-1"}));
  EXPECT_EQ(fake.sent().back(), target + " | SELECT name, engine, total_rows FROM system.tables WHERE database = "
                                         "'it\\'s\\\\db' ORDER BY name");

  EXPECT_EQ(db_columns(c.id, "", "", "o'k").items,
            (Lines{"a|UInt32|not null|pk|-", "b|Nullable(String)|null|pk|'x'", "c|String|not null||-",
                   "d||not null||-"}));
  EXPECT_EQ(fake.sent().back(), target + " | SELECT name, type, is_in_primary_key, default_expression FROM "
                                         "system.columns WHERE database = 'it\\'s\\\\db' AND table = 'o\\'k' ORDER "
                                         "BY position");

  EXPECT_EQ(db_table_overview(c.id, "", "", "t").payload.s,
            R"({"columns":[{"name":"a","type":"UInt32","nullable":false,"pk":true,"default":null},)"
            R"j({"name":"b","type":"Nullable(String)","nullable":true,"pk":true,"default":"'x'"},)j"
            R"({"name":"c","type":"String","nullable":false,"pk":false,"default":null},)"
            R"({"name":"d","type":"","nullable":false,"pk":false,"default":null}],)"
            R"("indexes":[{"name":"PRIMARY KEY","unique":false,"columns":["a","b"]}],"foreign_keys":[],"grants":[]})");

  // Another database names both the URL's database and the literal.
  EXPECT_EQ(db_tables(c.id, "other").kind, 0);
  EXPECT_EQ(fake.sent().back(), "/?database=other&default_format=JSONCompact | SELECT name, engine, total_rows FROM "
                                "system.tables WHERE database = 'other' ORDER BY name");
  fake.set([](const FakeHttpRequest&) { return ok(""); });
  EXPECT_TRUE(db_databases(c.id).items.empty());
  EXPECT_TRUE(db_tables(c.id).items.empty());
  EXPECT_EQ(db_table_overview(c.id, "", "", "t").payload.s,
            R"({"columns":[],"indexes":[],"foreign_keys":[],"grants":[]})");
}

TEST(ClickHouseScripted, TlsModes) {
  TempDir dir;
  make_test_certificates(dir.path(), "IP:127.0.0.1");
  FakeHttpServer tls([](const FakeHttpRequest&) { return ok(R"({"data":[[1]]})"); }, FakeHttpServer::Transport::Tls,
                     (dir.path() / "server.pem").string(), (dir.path() / "server.key").string());
  auto a = args(tls.port());
  // "require" checks the certificate too: an authority nobody trusts is
  // refused before any request.
  for (const char* mode : {"require", "verify-full"}) {
    a.ssl_mode = mode;
    auto reply = db_open("ch-tls", a);
    EXPECT_EQ(reply.kind, 1) << mode;
    EXPECT_NE(reply.payload.s.find("certificate"), std::string::npos) << reply.payload.s;
  }
  EXPECT_TRUE(tls.requests().empty());
  setenv("SSL_CERT_FILE", (dir.path() / "ca.pem").c_str(), 1);
  a.ssl_mode = "require";
  EXPECT_EQ(db_open("ch-tls", a).kind, 0);
  unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(tls.requests().size(), 1u);
  db_close("ch-tls");

  a.ssl_mode = "verify_full";
  EXPECT_EQ(db_open("ch-tls", a).payload.s, "unknown TLS mode: verify_full");
  // The middle modes speak plain HTTP, which a TLS server does not answer.
  a.ssl_mode = "prefer";
  EXPECT_EQ(db_open("ch-tls", a).kind, 1);
}

}  // namespace

}  // namespace korvane::test
