// Cassandra connections through the exports, against a fake node that
// speaks CQL v4 and records what the client sent; and the texts of CQL
// values.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <map>
#include <nlohmann/json.hpp>

#include "db/cassandra/cql_protocol.h"
#include "db/cassandra/cql_session.h"
#include "db/cassandra/cql_value.h"
#include "db/cassandra/cql_fake.h"
#include "db/db_calls.h"
#include "db/servers.h"
#include "db/silent_query.h"
#include "support/loopback.h"
#include "support/run_task.h"
#include "support/silent_network.h"

namespace korvane::test {
namespace {

// Running enter_private_network while the static is initialised puts the whole test binary in it
// before any test runs.
[[maybe_unused]] const bool in_private_network = (enter_private_network(), true);

using namespace cql;
using Json = nlohmann::json;
using Lines = std::vector<std::string>;
using Cells = std::vector<std::optional<std::string>>;

// Encodes a CQL type id as the two-byte field the metadata uses; collections and tuples are built
// by appending further fields.
std::string t(uint16_t id) { return u16(id); }

// One row holding a value of every type the grid renders.
std::vector<Col> every_type_columns() {
  // List (0x20) is followed by its element type and map (0x21) by key and value types. Tuple
  // (0x31) has a count and then types. The user type (0x30) has keyspace, name, field count, then
  // name and type pairs.
  return {{"a", t(0x01)},  {"x", t(0x0D)},  {"bo", t(0x04)}, {"ti", t(0x14)},
          {"si", t(0x13)}, {"i", t(0x09)},  {"bi", t(0x02)}, {"f", t(0x08)},
          {"d", t(0x07)},  {"ts", t(0x0B)}, {"dt", t(0x11)}, {"u", t(0x0C)},
          {"tu", t(0x0F)}, {"ip", t(0x10)}, {"ip6", t(0x10)}, {"bl", t(0x03)},
          {"vi", t(0x0E)}, {"big", t(0x0E)}, {"de", t(0x06)}, {"co", t(0x05)},
          {"tm", t(0x12)}, {"du", t(0x15)}, {"l", t(0x20) + t(0x09)}, {"m", t(0x21) + t(0x0D) + t(0x09)},
          {"s", t(0x22) + t(0x0D)}, {"tup", t(0x31) + u16(2) + t(0x09) + t(0x0D)}, {"n", t(0x09)},
          {"udt", t(0x30) + str("ks") + str("pt") + u16(2) + str("x") + t(0x09) + str("y") + t(0x09)},
          {"empty", t(0x09)}};
}

// The cells follow the order of every_type_columns. "big" is a 17-byte varint, "n" is null, and
// "empty" is a zero-length Int.
Cells every_type_row() {
  std::string uuid("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  std::string ip6(15, '\0');
  ip6 += '\x01';
  float f = 1.5f;
  double d = 0.1;
  // Examples from the expected row: tinyint 0xFF renders as "-1". The date 0x80000001 shows as the
  // number 2147483649. The decimal has scale 2 and unscaled 12345, giving "123.45". The duration
  // bytes 2, 4, 6 zigzag-decode to 1, 2, 3, giving "1mo2d3ns".
  return {"hi",
          "h\xc3\xa9llo",
          u8(1),
          u8(0xFF),
          u16(300),
          i32(-42),
          i64(int64_t{1} << 40),
          i32(std::bit_cast<int32_t>(f)),
          i64(std::bit_cast<int64_t>(d)),
          i64(1700000000000),
          i32(static_cast<int32_t>(0x80000001u)),
          uuid,
          uuid,
          std::string("\x0a\x00\x00\x01", 4),
          ip6,
          std::string("\x01\x02\xff", 3),
          std::string("\xff\x00", 2),
          std::string(17, '\x01'),
          i32(2) + u16(12345),
          i64(5),
          i64(3661500000000),
          std::string("\x02\x04\x06", 3),
          i32(2) + bytes(i32(1)) + bytes(i32(2)),
          i32(1) + bytes("a") + bytes(i32(1)),
          i32(1) + bytes("x"),
          bytes(i32(1)) + null_bytes(),
          std::nullopt,
          bytes(i32(7)),
          std::string()};
}

const std::vector<std::string> kEveryTypeNames{
    "Ascii", "Text", "Boolean", "TinyInt", "SmallInt", "Int", "BigInt", "Float", "Double", "Timestamp",
    "Date", "Uuid", "Timeuuid", "Inet", "Inet", "Blob", "Varint", "Varint", "Decimal", "Counter",
    "Time", "Duration", "List(Int)", "Map(Text, Int)", "Set(Text)", "Tuple(Int, Text)", "Int",
    "UserDefinedType(ks.pt)", "Int"};
// The 17-byte varint, the null cell and the missing second tuple element and UDT field all render
// as JSON null. The zero-length Int renders as an empty string.
const char* kEveryTypeRow =
    R"j([["hi","héllo","true","-1","300","-42","1099511627776","1.5","0.1","1700000000000","2147483649",)j"
    R"j("00112233-4455-6677-8899-aabbccddeeff","00112233-4455-6677-8899-aabbccddeeff","10.0.0.1","::1","0x0102ff",)j"
    R"j("-256",null,"123.45","5","01:01:01.500","1mo2d3ns","[1, 2]","{a: 1}","[x]","(1, null)",null,)j"
    R"j("{x: 7, y: null}",""]])j";

const std::vector<Col> kOne{{"n", t(0x09)}};
Cells row_of(int32_t n) { return {i32(n)}; }

// The node the query tests talk to.
Answer node(const SentQuery& q, int16_t stream) {
  const std::string& s = q.text;
  if (s == "SELECT * FROM every") return result(stream, rows_result(every_type_columns(), {every_type_row()}));
  if (s == "SELECT n FROM paged") {
    // Two rows, then one more on a second page.
    if (!q.paging_state) return result(stream, rows_result(kOne, {row_of(1), row_of(2)}, std::string("p1")));
    if (*q.paging_state == "p1") return result(stream, rows_result(kOne, {row_of(3)}));
  }
  if (s == "SELECT n FROM empty") return result(stream, rows_result(kOne, {}));
  if (s.starts_with("USE ")) {
    if (s == "USE missing") return error(stream, 0x2200, "Keyspace 'missing' does not exist");
    return result(stream, set_keyspace(s.substr(4)));
  }
  if (s.starts_with("INSERT")) return result(stream, void_result());
  if (s.starts_with("CREATE")) return result(stream, schema_change());
  if (s == "SELEKT") return error(stream, 0x2000, "line 1:0 no viable alternative at input 'SELEKT'");
  // Broken replies.
  if (s == "truncated") return {frame(stream, 0x08, i32(2)).substr(0, 12), true};
  // 0x84 is a version 4 response header; its length field of 0x7FFFFFFF is far over the client's
  // 64 MiB limit.
  if (s == "huge") return {u8(0x84) + u8(0) + u16(stream) + u8(0x08) + i32(0x7FFFFFFF), true};
  if (s == "version") return {u8(0x85) + frame(stream, 0x08, void_result()).substr(1), true};
  if (s == "lying count") {
    std::string body = rows_result(kOne, {row_of(1)});
    // The body ends with the row count, then one row: a 4-byte cell length and a 4-byte int. So
    // the count sits 12 bytes from the end.
    body.replace(body.size() - 4 - 4 - 4, 4, i32(1000000));  // the row count
    return result(stream, body);
  }
  // Rows metadata with no columns but a huge row count.
  if (s == "no columns") return result(stream, i32(2) + i32(0) + i32(0) + i32(0x7FFFFFFF));
  if (s == "deep") {
    std::string type;
    // Forty nested list types around an Int, so the client cannot decode the metadata.
    for (int i = 0; i < 40; ++i) type += t(0x20);
    return result(stream, i32(2) + i32(1) + i32(1) + str("ks") + str("t") + str("c") + type + t(0x09) + i32(0));
  }
  if (s == "silent") return {"", false, true};
  // "SELECT n FROM own" is 17 characters, so the rest of the text is the number the row returns.
  if (s.starts_with("SELECT n FROM own")) return result(stream, rows_result(kOne, {row_of(std::stoi(s.substr(17)))}));
  return error(stream, 0x2000, "unknown statement: " + s);
}

class CassandraTest : public ::testing::Test {
 protected:
  OpenArgs args(const std::string& database = "") {
    OpenArgs a{.engine = "cassandra", .port = fake.port(), .database = database};
    // An empty ssl_mode: the fake node is reached without TLS.
    a.ssl_mode = "";
    return a;
  }
  FakeNode fake{node};
};

TEST_F(CassandraTest, EveryTypeIsRenderedWithItsTypeName) {
  OpenedConnection c("cql-types", args());
  auto r = db_query(c.id, "SELECT * FROM every");
  ASSERT_EQ(r.kind, 0) << r.error;
  EXPECT_EQ(r.column_types, kEveryTypeNames);
  EXPECT_EQ(r.columns.size(), kEveryTypeNames.size());
  EXPECT_EQ(Json::parse(r.rows_json), Json::parse(kEveryTypeRow));
  EXPECT_EQ(r.rows_affected, 0);
  EXPECT_FALSE(r.truncated);
  auto sent = fake.queries();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().consistency, 0x000A);  // LOCAL_ONE
  // Each query asks for pages of 5000 rows, and a first query carries no paging state.
  EXPECT_EQ(sent.back().page_size, 5000);
  EXPECT_FALSE(sent.back().paging_state);
  ASSERT_EQ(fake.startups().size(), 1u);
  // The STARTUP body is a string map of one entry, CQL_VERSION 3.0.0.
  EXPECT_EQ(fake.startups()[0], u16(1) + str("CQL_VERSION") + str("3.0.0"));
}

TEST_F(CassandraTest, PagesAreFollowedUntilTheRowLimitIsPassed) {
  OpenedConnection c("cql-pages", args());
  struct Case {
    int32_t max_rows;
    const char* rows;
    bool truncated;
    size_t pages;
  };
  // With 3 rows or no limit (-1) both pages are read, and nothing is cut. A limit of 2 still needs
  // a second page to know a third row exists, so it is truncated. A limit of 1 or 0 stops after
  // the first page.
  for (const Case& k : {Case{3, R"([["1"],["2"],["3"]])", false, 2}, Case{2, R"([["1"],["2"]])", true, 2},
                        Case{1, R"([["1"]])", true, 1}, Case{0, "[]", true, 1}, Case{-1, R"([["1"],["2"],["3"]])", false, 2}}) {
    fake.clear();
    auto r = db_query(c.id, "SELECT n FROM paged", k.max_rows);
    ASSERT_EQ(r.kind, 0) << r.error;
    EXPECT_EQ(r.columns, Lines{"n"});
    EXPECT_EQ(r.rows_json, k.rows) << k.max_rows;
    EXPECT_EQ(r.truncated, k.truncated) << k.max_rows;
    auto sent = fake.queries();
    ASSERT_EQ(sent.size(), k.pages) << k.max_rows;
    if (k.pages == 2) {
      EXPECT_EQ(sent[1].paging_state, std::optional<std::string>("p1"));
    }
  }
  auto empty = db_query(c.id, "SELECT n FROM empty");
  EXPECT_EQ(empty.columns, Lines{"n"});
  EXPECT_EQ(empty.rows_json, "[]");
  EXPECT_FALSE(empty.truncated);
}

TEST_F(CassandraTest, StatementsWithoutRowsAndServerErrors) {
  OpenedConnection c("cql-void", args());
  for (const char* statement : {"INSERT INTO t (n) VALUES (1)", "CREATE TABLE t (n int PRIMARY KEY)"}) {
    auto r = db_query(c.id, statement);
    ASSERT_EQ(r.kind, 0) << r.error;
    EXPECT_TRUE(r.columns.empty());
    EXPECT_EQ(r.rows_json, "[]");
    EXPECT_EQ(r.rows_affected, 0);
  }
  EXPECT_EQ(db_query(c.id, "SELEKT").error, "line 1:0 no viable alternative at input 'SELEKT'");
}

TEST_F(CassandraTest, KeyspaceSwitchAtOpenAndPerQuery) {
  {
    // The keyspace goes unquoted; one that does not exist does not fail
    // the open.
    OpenedConnection c("cql-ks", args("Shop"));
    // Its USE fails, yet the open succeeds.
    OpenedConnection missing("cql-ks-missing", args("missing"));
  }
  auto sent = fake.queries();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].text, "USE Shop");
  EXPECT_EQ(sent[1].text, "USE missing");

  OpenedConnection c("cql-ks", args("shop"));
  fake.clear();
  ASSERT_EQ(db_query(c.id, "SELECT n FROM empty").kind, 0);
  ASSERT_EQ(db_query(c.id, "SELECT n FROM empty", 10, "other").kind, 0);
  auto failed = db_query(c.id, "SELECT n FROM empty", 10, "missing");
  EXPECT_EQ(failed.error, "Keyspace 'missing' does not exist");
  // A name only the node's quotes allow is quoted.
  ASSERT_EQ(db_query(c.id, "SELECT n FROM empty", 10, "_1st").kind, 0);
  Lines texts;
  for (const auto& q : fake.queries()) texts.push_back(q.text);
  // After the clear, the texts begin with a USE for the connection's own keyspace. Each query
  // given another keyspace is preceded by a USE. When that USE fails, its statement is not sent.
  EXPECT_EQ(texts, (Lines{"USE shop", "SELECT n FROM empty", "USE other", "SELECT n FROM empty", "USE missing",
                          "USE \"_1st\"", "SELECT n FROM empty"}));
}

TEST_F(CassandraTest, ReadOnlyRefusesWritesBeforeTheyReachTheNode) {
  OpenedConnection c("cql-ro", args());
  fake.clear();
  struct Case {
    const char* query;
    const char* error;
  };
  for (const Case& k : {Case{"INSERT INTO t (n) VALUES (1)", "read-only mode runs only SELECT/DESCRIBE/DESC statements"},
                        Case{"SELECT n FROM t; DROP TABLE t", "one statement per query in read-only mode (a ';' in the middle is not allowed)"},
                        Case{"select * from t // x", "comments are not allowed in read-only queries"},
                        Case{"describe create", "`CREATE` is not allowed in read-only mode"}}) {
    EXPECT_EQ(db_query_read_only(c.id, k.query).error, k.error);
  }
  // Every refusal above is made before anything reaches the node.
  EXPECT_TRUE(fake.queries().empty());
  // The keyspace goes into USE as a name, or not at all: more statement
  // after it is refused before anything is sent, whichever way the query is
  // run and also when a connection opens with it.
  const std::string hostile[] = {"ks; DROP KEYSPACE ks", "ks\nDROP KEYSPACE ks", "ks DROP", "\"ks\"", "k-s"};
  for (const std::string& keyspace : hostile) {
    std::string refusal = "`" + keyspace + "` is not a keyspace name (letters, digits and '_' only)";
    EXPECT_EQ(db_query_read_only(c.id, "SELECT n FROM empty", 10, keyspace).error, refusal);
    EXPECT_EQ(db_query(c.id, "SELECT n FROM empty", 10, keyspace).error, refusal);
    OpenedConnection opened("cql-ro-ks", args(keyspace));
  }
  // The keyspace refusals, including those when opening a connection, sent nothing either.
  EXPECT_TRUE(fake.queries().empty());
  auto read = db_query_read_only(c.id, "SELECT n FROM paged");
  EXPECT_EQ(read.kind, 0) << read.error;
  // The read-only select is sent, and its two pages make two queries.
  EXPECT_EQ(fake.queries().size(), 2u);
}

TEST_F(CassandraTest, BrokenRepliesFailClearlyAndTheSessionReconnects) {
  OpenedConnection c("cql-broken", args());
  struct Case {
    const char* query;
    const char* error;
  };
  for (const Case& k : {Case{"truncated", "the Cassandra node closed the connection"},
                        Case{"huge", "the Cassandra node's reply frame is larger than 64 MiB"},
                        Case{"version", "the Cassandra node does not speak protocol version 4 (frame version 0x85)"},
                        Case{"lying count", "malformed reply from the Cassandra node: truncated rows"},
                        Case{"no columns", "malformed reply from the Cassandra node: rows without columns"},
                        Case{"deep", "malformed reply from the Cassandra node: truncated rows metadata"}}) {
    EXPECT_EQ(db_query(c.id, k.query).error, k.error) << k.query;
    // The next statement gets a fresh connection.
    auto after = db_query(c.id, "SELECT n FROM paged");
    EXPECT_EQ(after.rows_json, R"([["1"],["2"],["3"]])") << k.query;
  }
}

TEST_F(CassandraTest, CallsFromSeveralThreadsEachGetTheirOwnReply) {
  OpenedConnection c("cql-threads", args());
  std::vector<std::thread> callers;
  // Atomic because all three threads count mismatches into it.
  std::atomic<int> wrong{0};
  for (int caller = 0; caller < 3; ++caller) {
    callers.emplace_back([&, caller] {
      for (int i = 0; i < 20; ++i) {
        int n = caller * 100 + i;
        auto r = db_query(c.id, "SELECT n FROM own" + std::to_string(n));
        // Each caller asks for its own number, so a reply handed to the wrong thread shows as a
        // mismatch.
        if (r.rows_json != "[[\"" + std::to_string(n) + "\"]]") ++wrong;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong, 0);
}

// A statement on a network gone silent fails near keepalive's bound, and
// the session connects again for the next one once the network is back.
TEST_F(CassandraTest, ASilentNetworkFailsTheWaitingStatement) {
  ShortKeepalive keepalive;
  OpenedConnection c("cql-silent", args());
  EXPECT_EQ(query_through_silence(c.id, fake.port(), "SELECT n FROM paged"), R"([["1"],["2"],["3"]])");
}

// The close ends a statement whose session connects again into a silent
// network.
TEST_F(CassandraTest, CloseEndsAConnectionBeingMade) {
  Silence silence(fake.port());
  {
    ShortKeepalive keepalive;
    ASSERT_EQ(db_open("cql-closing", args()).kind, 0);
    silence.on();
    ASSERT_EQ(db_query("cql-closing", "SELECT n FROM empty").error, net::silent_server_text());
  }
  close_while_connecting("cql-closing", "SELECT n FROM empty");
}

TEST(CassandraSession, ANodeThatStopsAnsweringTimesOut) {
  FakeNode fake(node);
  // A 300 ms limit per request keeps the silent case short.
  db::cql::Session session({.host = "127.0.0.1", .port = fake.port(), .request_timeout = std::chrono::milliseconds(300)});
  auto task = [&]() -> boost::asio::awaitable<std::string> {
    auto connected = co_await session.connect();
    if (!connected) co_return connected.error();
    auto silent = co_await session.query("silent", std::nullopt);
    std::string text = silent ? "answered" : silent.error();
    // After the timeout the same session must answer the next statement.
    auto next = co_await session.query("SELECT n FROM empty", std::nullopt);
    co_return text + " / " + (next ? "then answered" : next.error());
  };
  auto outcome = run(task());
  EXPECT_EQ(outcome, "the Cassandra node did not answer within 300 ms / then answered");
}

// The session's limit ends the wait on a node that is there but does not
// answer (above); on a network gone silent the wait is keepalive's to end,
// with the error that names the cause.
TEST(CassandraSession, ASilentNetworkOutlastsTheLimitUntilKeepaliveEndsIt) {
  ShortKeepalive keepalive;
  FakeNode fake(node);
  Silence silence(fake.port());
  db::cql::Session session({.host = "127.0.0.1", .port = fake.port(), .request_timeout = std::chrono::milliseconds(300)});
  auto task = [&]() -> boost::asio::awaitable<std::string> {
    auto connected = co_await session.connect();
    if (!connected) co_return connected.error();
    // Silence starts only after the connection is made, so the wait is on a query, not on
    // connecting.
    silence.on();
    auto silent = co_await session.query("SELECT n FROM empty", std::nullopt);
    co_return silent ? "answered" : silent.error();
  };
  EXPECT_EQ(run(task()), net::silent_server_text());
}

TEST(CassandraOpen, SignInAndRefusals) {
  FakeNode fake(node, "pa ss");
  {
    OpenedConnection c("cql-auth", OpenArgs{.engine = "cassandra", .port = fake.port(), .user = "cassandra",
                                            .password = "pa ss", .ssl_mode = "disable"});
    EXPECT_EQ(db_query(c.id, "SELECT n FROM empty").kind, 0);
  }
  // The PLAIN token is a zero byte, the user, a zero byte and the password: 1 + 9 + 1 + 5 = 16
  // bytes.
  EXPECT_EQ(fake.tokens(), Lines{std::string("\0cassandra\0pa ss", 16)});
  struct Case {
    OpenArgs args;
    std::string error;
  };
  // A port with no listener, for the refused connection.
  uint16_t closed = free_loopback_port();
  for (const Case& k : {
           Case{{.engine = "cassandra", .port = fake.port(), .user = "cassandra", .password = "wrong"},
                "Provided username and/or password are incorrect"},
           Case{{.engine = "cassandra", .port = fake.port()},
                "the Cassandra node asks for a user name and password (org.apache.cassandra.auth.PasswordAuthenticator)"},
           Case{{.engine = "cassandra", .port = fake.port(), .ssl_mode = "Require"}, "unknown TLS mode: Require"},
           Case{{.engine = "cassandra", .port = closed},
                "cannot connect to the Cassandra node 127.0.0.1:" + std::to_string(closed) + ": Connection refused"}}) {
    auto reply = db_open("cql-refused", k.args);
    EXPECT_EQ(reply.kind, 1);
    EXPECT_EQ(reply.payload.s, k.error);
  }
  // An IPv6 literal is put in brackets before the port, whether or not it already has them.
  EXPECT_EQ(db::cql::node_address("::1", 9042), "[::1]:9042");
  EXPECT_EQ(db::cql::node_address("[::1]", 9042), "[::1]:9042");
  EXPECT_EQ(db::cql::node_address("db1", 9042), "db1:9042");
}

TEST(CassandraOpen, TlsModes) {
  TempDir dir;
  make_test_certificates(dir.path(), "IP:127.0.0.1");
  FakeNode fake(node, "", (dir.path() / "server.pem").string(), (dir.path() / "server.key").string());
  OpenArgs a{.engine = "cassandra", .port = fake.port(), .ssl_mode = "require"};
  {
    // "require" encrypts without checking whose certificate it is.
    OpenedConnection c("cql-tls", a);
    EXPECT_EQ(db_query(c.id, "SELECT n FROM paged").rows_json, R"([["1"],["2"],["3"]])");
  }
  // The verifying modes refuse a certificate no trusted authority signed;
  // with the authority trusted they check the host name too.
  a.ssl_mode = "verify-full";
  auto untrusted = db_open("cql-verified", a);
  EXPECT_EQ(untrusted.kind, 1);
  EXPECT_NE(untrusted.payload.s.find("TLS: certificate verify failed"), std::string::npos) << untrusted.payload.s;
  // SSL_CERT_FILE makes the test authority trusted for the later opens; it is unset again before
  // the test ends.
  setenv("SSL_CERT_FILE", (dir.path() / "ca.pem").c_str(), 1);
  EXPECT_EQ(db_open("cql-verified", a).kind, 0);
  a.ssl_mode = "verify-ca";
  a.host = "localhost";
  auto wrong_name = db_open("cql-verified", a);
  EXPECT_NE(wrong_name.payload.s.find("TLS: certificate verify failed"), std::string::npos) << wrong_name.payload.s;
  unsetenv("SSL_CERT_FILE");
  // Closes the connection the successful verify-full open left under this id.
  db_close("cql-verified");
  // The preferring modes speak in clear, which a TLS node does not answer.
  a.host = "127.0.0.1";
  a.ssl_mode = "prefer";
  EXPECT_EQ(db_open("cql-plain", a).kind, 1);
}

// ---- listings ----

Answer catalogue(const SentQuery& q, int16_t stream) {
  const std::vector<Col> text{{"name", t(0x0D)}};
  // The keyspace list spans two pages: "system_schema", "shop" and a null, then "Zed", "system"
  // and "shop".
  if (q.text == "SELECT keyspace_name FROM system_schema.keyspaces") {
    // Over two pages, and a null name.
    if (!q.paging_state)
      return result(stream, rows_result(text, {{"system_schema"}, {"shop"}, {std::nullopt}}, std::string("next")));
    return result(stream, rows_result(text, {{"Zed"}, {"system"}, {"shop"}}));
  }
  // The keyspace o'neil reaches the query with its quote doubled.
  if (q.text == "SELECT table_name FROM system_schema.tables WHERE keyspace_name = 'o''neil'")
    return result(stream, rows_result(text, {{"orders"}, {std::nullopt}, {"Items"}, {"a"}}));
  if (q.text ==
      "SELECT column_name, type, kind FROM system_schema.columns                      WHERE keyspace_name = 'shop' AND "
      "table_name = 'it''s'") {
    const std::vector<Col> cols{{"column_name", t(0x0D)}, {"type", t(0x0D)}, {"kind", t(0x0D)}};
    return result(stream, rows_result(cols, {{"k", "uuid", "partition_key"},
                                             {"c", "timestamp", "clustering"},
                                             {"v", "text", "regular"},
                                             {"s", std::nullopt, "static"}}));
  }
  return error(stream, 0x2200, "unknown table");
}

TEST(CassandraListings, KeyspacesTablesColumnsAndOverview) {
  FakeNode fake(catalogue);
  OpenedConnection c("cql-list", OpenArgs{.engine = "cassandra", .port = fake.port(), .ssl_mode = "prefer"});
  auto databases = db_databases(c.id);
  // The names come sorted by byte value, so "Zed" comes before "shop". The null becomes "", and
  // the duplicate "shop" is kept.
  EXPECT_EQ(databases.items, (Lines{"", "Zed", "shop", "shop", "system", "system_schema"}));
  auto tables = db_tables(c.id, "o'neil");
  // Tables are sorted, the null name is dropped, and each is written as "|name|table|-1".
  EXPECT_EQ(tables.items, (Lines{"|Items|table|-1", "|a|table|-1", "|orders|table|-1"}));
  // Partition and clustering key columns are not null and marked pk. A null type becomes an empty
  // type.
  Lines columns{"k|uuid|not null|pk|-", "c|timestamp|not null|pk|-", "v|text|null||-", "s||null||-"};
  EXPECT_EQ(db_columns(c.id, "shop", "ignored", "it's").items, columns);
  auto overview = db_table_overview(c.id, "shop", "", "it's");
  ASSERT_EQ(overview.kind, 0) << overview.payload.s;
  EXPECT_EQ(overview.payload.s,
            R"({"columns":[{"name":"k","type":"uuid","nullable":false,"pk":true,"default":null},)"
            R"({"name":"c","type":"timestamp","nullable":false,"pk":true,"default":null},)"
            R"({"name":"v","type":"text","nullable":true,"pk":false,"default":null},)"
            R"({"name":"s","type":"","nullable":true,"pk":false,"default":null}],)"
            R"("indexes":[{"name":"PRIMARY KEY","unique":true,"columns":["k","c"]}],"foreign_keys":[],"grants":[]})");
  EXPECT_EQ(db_tables(c.id, "nope").error, "unknown table");
}

// ---- value texts ----

TEST(CqlValueText, DecimalsVarintsAndTheirBounds) {
  auto decimal = [](std::string unscaled, int32_t scale) {
    // A decimal cell is a 4-byte scale followed by the unscaled value as a big-endian two's
    // complement integer.
    return db::cql_cell_text(db::cql::Type{.id = 0x06}, i32(scale) + unscaled);
  };
  struct Case {
    std::string unscaled;
    int32_t scale;
    std::string text;
  };
  // u8(0xFB) is -5, so scale 3 gives "-0.005". A negative scale appends zeros, as with 5 and -3
  // giving "5000". An empty unscaled value is zero. 17 unscaled bytes are shown as "<decimal>",
  // while 16 bytes of 0xFF are -1.
  for (const Case& k : {Case{u16(12345), 2, "123.45"}, Case{u8(5), 3, "0.005"}, Case{u8(0xFB), 3, "-0.005"},
                        Case{u8(7), 0, "7"}, Case{u8(5), -3, "5000"}, Case{u8(0xFB), -2, "-500"},
                        Case{"", 4, "0.0000"}, Case{u8(0), -5, "0"}, Case{std::string(17, '\x01'), 1, "<decimal>"},
                        Case{std::string(16, '\xff'), 0, "-1"}}) {
    EXPECT_EQ(decimal(k.unscaled, k.scale), k.text) << k.scale;
  }
  // A scale at either end of its range gives a capped text at once.
  for (int32_t scale : {INT_MAX, INT_MIN}) {
    auto text = decimal(u8(5), scale);
    ASSERT_TRUE(text);
    // At these scales the text is cut at 4096 characters and ends with the ellipsis.
    EXPECT_EQ(text->size(), 4096 + std::string("…").size());
    EXPECT_TRUE(text->starts_with(scale > 0 ? "0.000" : "5000")) << *text;
  }
  db::cql::Type varint{.id = 0x0E};
  EXPECT_EQ(db::cql_cell_text(varint, std::string(17, '\x01')), std::nullopt);
  // The top bit set with 15 zero bytes is -2^127, the smallest 16-byte varint.
  EXPECT_EQ(db::cql_cell_text(varint, "\x80" + std::string(15, '\0')), "-170141183460469231731687303715884105728");
  EXPECT_EQ(db::cql_cell_text(varint, std::string()), "0");
  EXPECT_EQ(db::cql_cell_text(varint, std::nullopt), std::nullopt);
  // A value whose size does not fit its type shows its bytes.
  EXPECT_EQ(db::cql_cell_text(db::cql::Type{.id = 0x09}, std::string("\x01\x02", 2)), "0x0102");
  // Text cells are cut at 4096 characters, with an ellipsis after them.
  EXPECT_EQ(db::cql_cell_text(db::cql::Type{.id = 0x0D}, std::string(4097, 'x')), std::string(4096, 'x') + "…");
}

}  // namespace
}  // namespace korvane::test
