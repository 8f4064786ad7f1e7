// The Redis console and listings against real redis-server processes (one
// plain with sign-in, one with TLS), through the exports; the protocol
// parser and the command-line tokenizer directly. The program runs on a
// loopback of its own, so that a test can silence the network to a server.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "db/db_calls.h"
#include "db/redis/redis_console.h"
#include "db/redis/redis_protocol.h"
#include "db/servers.h"
#include "db/silent_query.h"
#include "net/tcp_keepalive.h"
#include "support/round_trip_counter.h"
#include "support/silent_network.h"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const bool in_private_network = (enter_private_network(), true);

std::unique_ptr<RedisServer> plain, tls;

class RedisEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    plain = std::make_unique<RedisServer>(false);
    tls = std::make_unique<RedisServer>(true);
    // The client trusts the system's authorities; here, the test's own.
    setenv("SSL_CERT_FILE", tls->ca_file().c_str(), 1);
  }
  void TearDown() override {
    plain.reset();
    tls.reset();
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new RedisEnvironment);

OpenArgs args(const std::string& user = "") {
  OpenArgs a;
  a.engine = "redis";
  a.port = plain->port();
  a.user = user;
  a.password = kDbPassword;
  return a;
}

struct Opened : OpenedConnection {
  explicit Opened(const std::string& name, const OpenArgs& a = args()) : OpenedConnection(name, a) {}
};

using Lines = std::vector<std::string>;

TEST(RedisTokenizer, Words) {
  const std::vector<std::pair<std::string, Lines>> cases{
      {"GET mykey", {"GET", "mykey"}},
      {"SET \"my key\" \"a b\"", {"SET", "my key", "a b"}},
      {"GET my\\ key", {"GET", "my\\", "key"}},
      {"a\"b c\"d", {"ab cd"}},
      {"x \"\" y", {"x", "y"}},
      {"\"\\\"q\\\\\\n\"", {"\"q\\n"}},
      {"'single quotes' stay", {"'single", "quotes'", "stay"}},
      {"unclosed \"runs to the end", {"unclosed", "runs to the end"}},
      {"a\u3000b\u00a0c", {"a", "b", "c"}},
      {"  ", {}},
  };
  for (const auto& [line, words] : cases) EXPECT_EQ(db::redis::tokenize_command(line), words) << line;
}

TEST(RedisProtocol, RepliesArriveInAnyPieces) {
  using db::redis::Reply;
  const std::string wire = "*3\r\n$5\r\nhello\r\n*2\r\n:-7\r\n$-1\r\n+OK\r\n-ERR no\r\n";
  // Fed one byte at a time, the parser keeps its place between reads.
  db::redis::ReplyParser parser;
  std::string buffer;
  size_t pos = 0;
  std::vector<Reply> replies;
  for (char c : wire) {
    buffer += c;
    auto parsed = parser.parse(buffer, pos);
    ASSERT_TRUE(parsed) << parsed.error();
    if (*parsed) replies.push_back(std::move(**parsed));
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(db::redis::reply_text(replies[0].value()), "[hello, [-7, nil], OK]");
  EXPECT_EQ(replies[1].kind(), Reply::Kind::Error);
  EXPECT_EQ(replies[1].text(), "ERR no");

  for (std::string bad : {"?x\r\n", "$3\r\nabcde\r\n", ":1x\r\n", "*-2\r\n", "\r\n"}) {
    db::redis::ReplyParser fresh;
    size_t at = 0;
    EXPECT_EQ(fresh.parse(bad, at).error(), "the Redis server sent a reply that is not valid") << bad;
  }
  // Every element is counted against the limit as the memory it takes, not
  // only its bytes on the wire: twenty million elements are too many.
  for (std::string huge : {"$999999999999\r\n", "*999999999999\r\n", "*20000000\r\n"}) {
    db::redis::ReplyParser fresh;
    size_t at = 0;
    EXPECT_EQ(fresh.parse(huge, at).error(), "the Redis reply is larger than 256 MiB") << huge;
  }
}

// A reply's values are walked in order, nested arrays included, and a cell
// of a huge array stops at what a cell shows.
TEST(RedisProtocol, NestedValuesAndLongArrayTexts) {
  using db::redis::Reply;
  std::string wire = "*3\r\n*2\r\n:1\r\n*0\r\n$1\r\nb\r\n*1\r\n*-1\r\n";
  db::redis::ReplyParser parser;
  size_t pos = 0;
  auto parsed = parser.parse(wire, pos);
  ASSERT_TRUE(parsed && *parsed);
  const Reply& reply = **parsed;
  EXPECT_EQ(pos, wire.size());
  ASSERT_EQ(reply.size(), 3u);
  std::vector<std::string> texts;
  for (Reply::Value item : reply) texts.push_back(*db::redis::reply_text(item));
  EXPECT_EQ(texts, (Lines{"[1, []]", "b", "[nil]"}));
  EXPECT_EQ(reply[0][1].kind(), Reply::Kind::Array);
  EXPECT_EQ(reply[0][1].size(), 0u);

  std::string many = "*100000\r\n";
  for (int i = 0; i < 100000; ++i) many += ":7\r\n";
  pos = 0;
  auto long_array = parser.parse(many, pos);
  ASSERT_TRUE(long_array && *long_array);
  auto text = *db::redis::reply_text((*long_array)->value());
  // "[" and 1365 times "7, " make the 4096 characters kept.
  EXPECT_EQ(text, "[" + [] {
    std::string kept;
    for (int i = 0; i < 1365; ++i) kept += "7, ";
    return kept;
  }() + "…");
}

TEST(RedisConsole, CommandsAndTheirTables) {
  Opened c("redis-console");
  auto run = [&](const std::string& line, int32_t max_rows = 1000, const std::string& db = "db1") {
    return db_query(c.id, line, max_rows, db);
  };
  ASSERT_EQ(run("FLUSHDB").rows_json, R"([["OK"]])");
  EXPECT_EQ(run("SET \"my key\" \"a b\"").rows_json, R"([["OK"]])");
  auto got = run("GET \"my key\"");
  EXPECT_EQ(got.columns, Lines{"value"});
  EXPECT_EQ(got.column_types, Lines{""});
  EXPECT_EQ(got.rows_json, R"([["a b"]])");
  EXPECT_EQ(run("GET missing").rows_json, "[[null]]");
  ASSERT_EQ(run("HSET h a 1 b 2").rows_json, R"([["2"]])");
  auto hash = run("hgetall h");
  EXPECT_EQ(hash.columns, (Lines{"field", "value"}));
  EXPECT_EQ(hash.rows_json, R"([["a","1"],["b","2"]])");
  EXPECT_EQ(run("CONFIG GET maxmemory").columns, (Lines{"field", "value"}));
  std::string push = "RPUSH l";
  for (int i = 0; i < 500; ++i) push += " " + std::to_string(i);
  ASSERT_EQ(run(push).rows_json, R"([["500"]])");
  auto cut = run("LRANGE l 0 -1", 100);
  auto cut_rows = nlohmann::json::parse(cut.rows_json);
  ASSERT_EQ(cut_rows.size(), 100u);
  EXPECT_EQ(cut_rows.back(), nlohmann::json::array({"99"}));
  EXPECT_FALSE(cut.truncated);
  EXPECT_EQ(run("XADD s 1-1 f v").rows_json, R"([["1-1"]])");
  EXPECT_EQ(run("XRANGE s - +").rows_json, R"([["[1-1, [f, v]]"]])");

  // The key browser: sorted keys, their type, expiry and a summary.
  ASSERT_EQ(run("EXPIRE h 100000").rows_json, R"([["1"]])");
  ASSERT_EQ(run("SADD st x y").kind, 0);
  auto browsed = run("keys *");
  EXPECT_EQ(browsed.columns, (Lines{"key", "type", "ttl", "value"}));
  EXPECT_EQ(browsed.column_types, (Lines{"", "", "", ""}));
  auto ttl_at = browsed.rows_json.find(R"(["h","hash",")");
  ASSERT_NE(ttl_at, std::string::npos) << browsed.rows_json;
  int ttl = std::stoi(browsed.rows_json.substr(ttl_at + 13));
  EXPECT_TRUE(ttl > 99000 && ttl <= 100000) << ttl;
  EXPECT_EQ(browsed.rows_json.substr(ttl_at + 13 + std::to_string(ttl).size()),
            "\",\"hash \u00b7 2 fields\"],[\"l\",\"list\",null,\"list \u00b7 500 items\"],"
            "[\"my key\",\"string\",null,\"a b\"],[\"s\",\"stream\",null,\"stream\"],"
            "[\"st\",\"set\",null,\"set \u00b7 2 members\"]]");
  EXPECT_FALSE(browsed.truncated);
  std::string many = "MSET";
  for (int i = 0; i < 500; ++i) many += " k" + std::to_string(1000 + i) + " v";
  ASSERT_EQ(run(many).kind, 0);
  auto first = run("KEYS k*", 100);
  EXPECT_TRUE(first.truncated);
  auto first_rows = nlohmann::json::parse(first.rows_json);
  ASSERT_EQ(first_rows.size(), 100u);
  EXPECT_EQ(first_rows.front(), nlohmann::json::parse(R"(["k1000","string",null,"v"])"));
  EXPECT_EQ(first_rows.back()[0], "k1099");

  EXPECT_EQ(run("   ").error, "type a Redis command, e.g. `KEYS *` or `GET mykey`");
  EXPECT_EQ(run("\"\"").error, "type a Redis command");
  EXPECT_EQ(run("NOSUCH x").error.rfind("ERR unknown command 'NOSUCH'", 0), 0u);
  EXPECT_EQ(run("GET x", 10, "db99").error, "ERR DB index is out of range");
  // The database text picks the logical database: "db3" is 3, "3" and "dbx" are 0.
  ASSERT_EQ(run("SET where three", 10, "db3").kind, 0);
  ASSERT_EQ(run("SET where zero", 10, "dbx").kind, 0);
  EXPECT_EQ(run("GET where", 10, "3").rows_json, R"([["zero"]])");
  EXPECT_EQ(run("GET where", 10, "db3").rows_json, R"([["three"]])");
}

// A server's error text is not always UTF-8: the reply still arrives.
TEST(RedisConsole, ErrorTextsThatAreNotUtf8) {
  Opened c("redis-bytes");
  const std::string fffd = "\xEF\xBF\xBD";
  // Lua's \255 is the byte 0xFF; the console reads \\ as one backslash.
  EXPECT_EQ(db_query(c.id, R"x(EVAL "return redis.error_reply('bad \\255 byte')" 0)x").error, "bad " + fffd + " byte");
  // The server quotes 128 bytes of an unknown command, cutting the euro sign.
  auto cut = db_query(c.id, std::string(127, 'x') + "\u20ac");
  EXPECT_EQ(cut.kind, 1);
  EXPECT_EQ(cut.error.rfind("ERR unknown command '" + std::string(127, 'x') + fffd + "'", 0), 0u) << cut.error;
}

TEST(RedisConsole, ReadOnlyRunsOnlyReads) {
  Opened c("redis-readonly");
  ASSERT_EQ(db_query(c.id, "SET guarded before", 10, "db2").kind, 0);
  EXPECT_EQ(db_query_read_only(c.id, "SET guarded after", 10, "db2").error,
            "`SET` is not a read command — read-only mode runs only reads (GET, HGETALL, SCAN, …)");
  EXPECT_EQ(db_query_read_only(c.id, "GET guarded", 10, "db2").rows_json, R"([["before"]])");
}

TEST(RedisListings, DatabasesKeyGroupsAndColumns) {
  Opened c("redis-listings");
  ASSERT_EQ(db_query(c.id, "FLUSHALL").kind, 0);
  EXPECT_EQ(db_databases(c.id).items, Lines{"db0"});
  ASSERT_EQ(db_query(c.id, "MSET user:1 a user:2 b a:b:c c session d", 10, "db5").kind, 0);
  EXPECT_EQ(db_databases(c.id).items, (Lines{"db0", "db5"}));
  EXPECT_EQ(db_tables(c.id, "db5").items, (Lines{"|(root)|table|1", "|a|table|1", "|user|table|2"}));
  EXPECT_EQ(db_tables(c.id).items, Lines{});
  EXPECT_EQ(db_columns(c.id, "db5", "", "anything").items,
            (Lines{"key||not null|pk|-", "type||null||-", "ttl||null||-", "value||null||-"}));
  EXPECT_EQ(db_table_overview(c.id, "db5", "", "user").payload.s,
            R"({"columns":[{"name":"key","type":"","nullable":false,"pk":true,"default":null},)"
            R"({"name":"type","type":"","nullable":true,"pk":false,"default":null},)"
            R"({"name":"ttl","type":"","nullable":true,"pk":false,"default":null},)"
            R"({"name":"value","type":"","nullable":true,"pk":false,"default":null}],)"
            R"("indexes":[],"foreign_keys":[],"grants":[]})");

  // A user who may not ask CONFIG gets the usual 16 databases, so the
  // listing reaches a SELECT the server refuses, which fails the call.
  Opened limited("redis-limited", args(kRedisLimitedUser));
  EXPECT_EQ(db_databases(limited.id).error, "ERR DB index is out of range");
  EXPECT_EQ(db_query(limited.id, "DBSIZE", 10, "db5").rows_json, R"([["4"]])");
}

TEST(RedisOpen, SignInAndTls) {
  auto wrong = args();
  wrong.password = "wrong";
  EXPECT_EQ(db_open("redis-wrong", wrong).payload.s,
            "WRONGPASS invalid username-password pair or user is disabled.");
  auto none = args();
  none.password = "";
  EXPECT_EQ(db_open("redis-anonymous", none).kind, 0);
  EXPECT_EQ(db_query("redis-anonymous", "GET x").error, "NOAUTH Authentication required.");
  db_close("redis-anonymous");

  OpenArgs secure;
  secure.engine = "redis";
  secure.port = tls->port();
  secure.ssl_mode = "require";
  Opened c("redis-tls", secure);
  EXPECT_EQ(db_query(c.id, "PING").rows_json, R"([["PONG"]])");
  // The certificate names 127.0.0.1, not localhost; plain is refused.
  secure.host = "localhost";
  EXPECT_EQ(db_open("redis-tls-name", secure).payload.s.rfind("TLS: certificate verify failed", 0), 0u)
      << db_open("redis-tls-name", secure).payload.s;
  // Only connecting can fail an open; the first command shows the refusal.
  secure.host = "127.0.0.1";
  secure.ssl_mode = "prefer";
  Opened in_clear("redis-tls-plain", secure);
  secure.ssl_mode = "Require";
  EXPECT_EQ(db_open("redis-tls-unknown", secure).payload.s, "unknown TLS mode: Require");
  EXPECT_EQ(db_query(in_clear.id, "PING").kind, 1);
}

// Far from the server every round trip counts: the sign-in and the choice
// of database leave with the call's first commands on its fresh connection.
// A change waits for the database choice only where the server may refuse
// it (a user who may not ask how many databases there are).
TEST(RedisRoundTrips, OnePerStepOfACall) {
  RoundTripCounter relay(plain->port());
  auto a = args();
  a.port = relay.port();
  Opened c("redis-round-trips", a);
  EXPECT_EQ(relay.take(), 1) << "the open: sign-in and the database count";
  a.user = kRedisLimitedUser;
  Opened limited("redis-round-trips-limited", a);
  ASSERT_EQ(db_query(c.id, "MSET cart:1 a cart:2 b", 10, "db4").kind, 0);
  relay.take();
  struct Case {
    const char* call;
    std::function<int32_t()> run;
    int round_trips;
  };
  const Case cases[] = {
      {"GET on database 0", [&] { return db_query(c.id, "GET cart:1").kind; }, 1},
      {"SET on database 4", [&] { return db_query(c.id, "SET cart:3 c", 10, "db4").kind; }, 1},
      {"the key browser", [&] { return db_query(c.id, "KEYS cart:*", 10, "db4").kind; }, 3},
      {"the databases", [&] { return db_databases(c.id).kind; }, 1},
      {"the key groups", [&] { return db_tables(c.id, "db4").kind; }, 1},
      {"GET on database 4 by the limited user", [&] { return db_query(limited.id, "GET cart:1", 10, "db4").kind; }, 1},
      {"SET on database 4 by the limited user", [&] { return db_query(limited.id, "SET cart:4 d", 10, "db4").kind; },
       2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.call);
    EXPECT_EQ(k.run(), 0);
    EXPECT_EQ(relay.take(), k.round_trips);
  }
}

// A command sent with a sign-in the server refuses fails with the server's
// text and has not run: also where the server lets a connection that never
// signed in work as its default user.
TEST(RedisSignIn, ACommandBehindARefusedSignInDoesNotRun) {
  // The test changes the default user, so it works as a user of its own,
  // and puts the default user's password back however it ends.
  ASSERT_EQ(db_query(Opened("redis-sign-in-setup").id, "ACL SETUSER keeper on >kept ~* &* +@all").kind, 0);
  auto keeper = args("keeper");
  keeper.password = "kept";
  Opened admin("redis-sign-in-admin", keeper);
  const std::string restore = std::string("ACL SETUSER default resetpass \">") + kDbPassword + "\"";
  struct Restored {
    const std::string& id;
    const std::string& line;
    ~Restored() { EXPECT_EQ(db_query(id, line).kind, 0); }
  } restored{admin.id, restore};
  struct Case {
    const char* server;
    const char* default_user;
  };
  const Case cases[] = {
      {"a server that refuses strangers", restore.c_str()},
      {"a server that lets strangers in", "ACL SETUSER default nopass"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.server);
    ASSERT_EQ(db_query(admin.id, k.default_user).kind, 0);
    ASSERT_EQ(db_query(admin.id, "ACL SETUSER mover reset on >first ~* &* +@all").kind, 0);
    auto a = args("mover");
    a.password = "first";
    Opened mover("redis-mover", a);
    ASSERT_EQ(db_query(admin.id, "ACL SETUSER mover resetpass >second").kind, 0);
    EXPECT_EQ(db_query(mover.id, "SET stray v").error, "WRONGPASS invalid username-password pair or user is disabled.");
    EXPECT_EQ(db_query(admin.id, "EXISTS stray").rows_json, R"([["0"]])");
  }
}

// A database the server refuses fails the call with its text, and the
// command has not run in database 0 instead.
TEST(RedisConsole, ACommandBehindARefusedDatabaseDoesNotRun) {
  Opened admin("redis-select-admin");
  Opened limited("redis-select-limited", args(kRedisLimitedUser));
  for (const std::string& id : {admin.id, limited.id}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(db_query(id, "SET stray v", 10, "db9").error, "ERR DB index is out of range");
    EXPECT_EQ(db_query(id, "SET stray v", 10, "db99").error, "ERR DB index is out of range");
    EXPECT_EQ(db_query(admin.id, "EXISTS stray").rows_json, R"([["0"]])");
  }
}

// Whether a client of the server waits in a blocking command now.
bool client_blocked(const std::string& id) {
  return db_query(id, "INFO clients").rows_json.find("blocked_clients:1") != std::string::npos;
}

class RedisSilentNetwork : public ::testing::Test {
 protected:
  ShortKeepalive keepalive_;
};

// A call waiting on a server that went silent fails near the bound, naming
// the cause; once the network is back, the next call on the same handle
// works. An idle handle has no connection: the call's connect meets the
// silence.
TEST_F(RedisSilentNetwork, ACallFromAnIdleHandle) {
  Opened c("redis-silent-idle");
  EXPECT_EQ(query_through_silence(c.id, plain->port(), "PING"), R"([["PONG"]])");
}

TEST_F(RedisSilentNetwork, ARunningBlockingCommand) {
  Opened c("redis-silent-blpop");
  Opened watcher("redis-silent-watcher");
  Silence silence(plain->port());
  auto call = std::async(std::launch::async, [&] { return db_query(c.id, "BLPOP silent-list 0"); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!client_blocked(watcher.id) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  silence.on();
  auto silent_from = std::chrono::steady_clock::now();
  EXPECT_EQ(call.get().error, net::silent_server_text());
  EXPECT_LT(std::chrono::steady_clock::now() - silent_from, 10s);
  silence.off();
  EXPECT_EQ(db_query(c.id, "PING").rows_json, R"([["PONG"]])");
}

TEST_F(RedisSilentNetwork, ABlockingCommandOnALiveNetworkOutlastsTheBound) {
  Opened c("redis-live");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(db_query(c.id, "BLPOP live-list 5").rows_json, "[[null]]");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
}

// The close ends a call whose connection is still being made (here into a
// silent network, where the connect would wait for its limit).
TEST(RedisClose, EndsAConnectionBeingMade) {
  Opened c("redis-closing");
  Silence silence(plain->port());
  silence.on();
  close_while_connecting(c.id, "GET k");
}

}  // namespace
}  // namespace korvane::test
