// Database connections to a real MariaDB server, through the exports.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "db/db_calls.h"
#include "db/servers.h"
#include "db/sql/mariadb_program.h"
#include "support/own_process.h"

namespace korvane::test {

// One server for the whole program, started before the first test; the
// program's other sources use it too.
std::unique_ptr<MariadbServer> running;

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ProgramServer<MariadbServer>(running));
std::unique_ptr<TlsMariadbServer> tls_server;
const auto* const kTlsEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProgramServer<TlsMariadbServer>(tls_server));

OpenArgs args(const std::string& database = "app") { return mariadb_args(database); }

struct Opened : OpenedConnection {
  explicit Opened(const std::string& name, const OpenArgs& a = args()) : OpenedConnection(name, a) {}
};

TEST(Mysql, ValuesRenderByType) {
  Opened c("my-types");
  ASSERT_EQ(db_query(c.id, "CREATE TABLE types (b BOOLEAN, ti TINYINT, tu TINYINT UNSIGNED, si SMALLINT, i INT, "
                           "bu BIGINT UNSIGNED, f FLOAT, d DOUBLE, de DECIMAL(6,3), dt DATE, dtm DATETIME(3), "
                           "ts TIMESTAMP(6) NULL, tm TIME, y YEAR, bl BLOB, vb VARBINARY(10), vc VARCHAR(10), "
                           "tx TEXT, n INT)")
                .error,
            "");
  auto inserted = db_query(c.id, "INSERT INTO types VALUES (1, -5, 255, 300, -70000, 18446744073709551615, 1.1, 0.1, "
                                 "12.34, '2024-02-29', '2024-01-02 03:04:05.5', '2024-01-02 03:04:05', '13:14:15', "
                                 "2024, x'0102ff', x'00', 'v', 'text', NULL), "
                                 "(0, 0, 0, 0, 0, 0, -2, 1e20, -0.005, '2024-01-01', '2024-01-01', NULL, '-01:00:00', "
                                 "1999, '', '', '', '', 1)");
  EXPECT_EQ(inserted.rows_affected, 2);
  auto r = db_query(c.id, "SELECT * FROM types");
  ASSERT_EQ(r.kind, 0) << r.error;
  EXPECT_EQ(r.column_types,
            (std::vector<std::string>{"BOOLEAN", "TINYINT", "TINYINT UNSIGNED", "SMALLINT", "INT", "BIGINT UNSIGNED",
                                      "FLOAT", "DOUBLE", "DECIMAL", "DATE", "DATETIME", "TIMESTAMP", "TIME", "YEAR",
                                      "BLOB", "VARBINARY", "VARCHAR", "TEXT", "INT"}));
  EXPECT_EQ(r.rows_json,
            R"([["true","-5","255","300","-70000","18446744073709551615","1.1","0.1","12.340","2024-02-29",)"
            R"("2024-01-02 03:04:05.500","2024-01-02T03:04:05+00:00","13:14:15","2024","0x0102ff","0x00","v","text",null],)"
            R"(["false","0","0","0","0","0","-2","100000000000000000000","-0.005","2024-01-01","2024-01-01 00:00:00",null,)"
            R"("-01:00:00","1999","0x","0x","","","1"]])");
}

TEST(Mysql, RowLimitAndErrors) {
  Opened c("my-limit");
  const char* three = "SELECT 1 AS n UNION ALL SELECT 2 UNION ALL SELECT 3";
  auto cut = db_query(c.id, three, 2);
  EXPECT_EQ(cut.rows_json, R"([["1"],["2"]])");
  EXPECT_TRUE(cut.truncated);
  auto exact = db_query(c.id, three, 3);
  EXPECT_FALSE(exact.truncated);
  auto zero = db_query(c.id, three, 0);
  EXPECT_EQ(zero.columns, std::vector<std::string>{"n"});
  EXPECT_EQ(zero.rows_json, "[]");
  EXPECT_TRUE(zero.truncated);
  // The connection is usable right after a cut result.
  EXPECT_EQ(db_query(c.id, "SELECT 5").rows_json, R"([["5"]])");
  EXPECT_EQ(db_query(c.id, "SELECT * FROM missing").error, "Table 'app.missing' doesn't exist");
}

TEST(Mysql, ReadOnlyGateAndServerGuard) {
  Opened c("my-readonly");
  ASSERT_EQ(db_query(c.id, "CREATE TABLE guarded (n INT)").error, "");
  ASSERT_EQ(db_query(c.id, "CREATE FUNCTION sneaky() RETURNS INT MODIFIES SQL DATA "
                           "BEGIN INSERT INTO guarded VALUES (1); RETURN 1; END")
                .error,
            "");
  EXPECT_EQ(db_query_read_only(c.id, "select count(*) from guarded").rows_json, R"([["0"]])");
  EXPECT_EQ(db_query_read_only(c.id, "show create table guarded").kind, 0);
  EXPECT_EQ(db_query_read_only(c.id, "select 1 # note").error, "comments are not allowed in read-only queries");
  EXPECT_EQ(db_query_read_only(c.id, "select app.sneaky()").error, "Cannot execute statement in a READ ONLY transaction");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(db_query(c.id, "SELECT count(*) FROM guarded").rows_json, R"([["0"]])");
}

// What a hostile user tried through the read-only gate: user locks, which
// outlive the transaction on the pooled connection, also from the filter of
// a SHOW; and session state left for the next query on that connection.
// Afterwards no lock is held (as another session sees it) and the pooled
// connection shows nothing of the read-only queries, with its own settings
// (database, time zone, character set) in place.
TEST(Mysql, ReadOnlyBypassesLeaveTheServerAsItWas) {
  Opened c("my-bypass"), watcher("my-watcher");
  ASSERT_EQ(db_query(c.id, "CREATE FUNCTION take_lock() RETURNS INT RETURN GET_LOCK('z', 0)").error, "");
  const std::string get_lock = "`GET_LOCK` is not allowed in read-only mode";
  struct Row {
    std::string query;
    std::string error;  // empty: runs
  };
  const Row rows[] = {
      {"select get_lock('x', 0)", get_lock},
      {"show tables where get_lock('y', 0)", get_lock},
      {"SHOW DATABASES WHERE `Database` = 'app' OR (SELECT GET_LOCK('y', 0))", get_lock},
      {"show tables like 'x' ", ""},
      {"show tables where tables_in_app = 'drop'", ""},
      {"select is_used_lock('x'), is_free_lock('x')", "`IS_FREE_LOCK` is not allowed in read-only mode"},
      {"select release_all_locks()", "`RELEASE_ALL_LOCKS` is not allowed in read-only mode"},
      // Past the gate, what a statement leaves in the session goes with the
      // reset before the connection is lent out again.
      {"select last_insert_id(4242)", ""},
      {"select @leak := 7", ""},
      {"select app.take_lock()", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(db_query_read_only(c.id, row.query).error, row.error) << row.query;
  EXPECT_EQ(db_query(watcher.id, "SELECT is_used_lock('x'), is_used_lock('y'), is_used_lock('z')").rows_json,
            "[[null,null,null]]");
  const std::string session = "SELECT last_insert_id(), @leak, database(), @@time_zone, @@character_set_client";
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(db_query(c.id, session).rows_json, R"([["0",null,"app","+00:00","utf8mb4"]])");
  EXPECT_EQ(db_query_read_only(c.id, "select database()", 10, "other").rows_json, R"([["other"]])");
  EXPECT_EQ(db_query(c.id, session, 10, "other").rows_json, R"([["0",null,"other","+00:00","utf8mb4"]])");
}

// Spider's functions run a statement on another server over a connection of
// their own, outside the read-only transaction, and need no privilege: from
// an account that may only read, in a read-only transaction of the server's
// own client, they write rows on the second server. Through the read-only
// gate they are refused and nothing more arrives there.
TEST(Mysql, ReadOnlySpiderFunctionsWriteNothingOnAnotherServer) {
  Opened admin("my-spider-admin");
  // The plugin registers its functions as it is installed.
  if (db_query(admin.id, "SELECT 1 FROM mysql.func WHERE name = 'spider_direct_sql'").rows_json == "[]") {
    ASSERT_EQ(db_query(admin.id, "INSTALL SONAME 'ha_spider'").error, "");
  }
  ASSERT_EQ(db_query(admin.id, "CREATE USER IF NOT EXISTS 'spider_reader'@'%' IDENTIFIED BY 'pw'").error, "");
  ASSERT_EQ(db_query(admin.id, "GRANT SELECT ON app.* TO 'spider_reader'@'%'").error, "");
  auto target_args = args();
  target_args.port = tls_server->port();
  Opened target("my-spider-target", target_args);
  ASSERT_EQ(db_query(target.id, "CREATE TABLE landed (n INT)").error, "");
  auto reader_args = args();
  reader_args.user = "spider_reader";
  reader_args.password = "pw";
  Opened reader("my-spider-reader", reader_args);

  const std::string link = "'host \"127.0.0.1\", port \"" + std::to_string(tls_server->port()) + "\", user \"" +
                           kDbUser + "\", password \"" + kDbPassword + "\", database \"app\"'";
  const std::string direct = "select spider_direct_sql('insert into landed values (1)', '', " + link + ")";
  const std::string background = "SELECT Spider_BG_Direct_SQL('insert into landed values (2)', '', " + link + ")";
  const std::pair<std::string, std::string> rows[] = {
      {direct, "`SPIDER_DIRECT_SQL` is not allowed in read-only mode"},
      {background, "`SPIDER_BG_DIRECT_SQL` is not allowed in read-only mode"},
      {"select spider_copy_tables('app.t', '0', '1')", "`SPIDER_COPY_TABLES` is not allowed in read-only mode"},
      {"select spider_ping_table('app.t', '', 0, 0, '', 0, 0, 0, -1, 0)",
       "`SPIDER_PING_TABLE` is not allowed in read-only mode"},
      {"select spider_flush_table_mon_cache()", "`SPIDER_FLUSH_TABLE_MON_CACHE` is not allowed in read-only mode"},
  };
  for (const auto& [query, refusal] : rows) {
    EXPECT_EQ(db_query_read_only(reader.id, query).error, refusal) << query;
    EXPECT_EQ(db_query_read_only(admin.id, query).error, refusal) << query;
  }
  EXPECT_EQ(db_query(target.id, "SELECT count(*) FROM landed").rows_json, R"([["0"]])");

  auto written = run_command("mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P " +
                             std::to_string(running->port()) + " -u spider_reader -ppw -N app -e " +
                             shell_quote("START TRANSACTION READ ONLY; " + direct + "; " + background + "; ROLLBACK"));
  ASSERT_EQ(written.status, 0) << written.output;
  EXPECT_EQ(db_query(target.id, "SELECT n FROM landed ORDER BY n").rows_json, R"([["1"],["2"]])");
}

// DESC and DESCRIBE followed by a statement explain it, and the server may
// run its subqueries while planning: such a statement is checked as the
// statement. With the lock held by another session, a GET_LOCK that ran
// would wait its full 30 s; the refusal comes at once.
TEST(Mysql, ReadOnlyDescribeOfAStatementIsCheckedAsTheStatement) {
  Opened c("my-describe"), holder("my-lock-holder");
  ASSERT_EQ(db_query(c.id, "CREATE TABLE described (n INT)").error, "");
  ASSERT_EQ(db_query(holder.id, "SELECT GET_LOCK('w', 0)").rows_json, R"([["1"]])");
  ASSERT_NE(db_query(c.id, "SELECT is_used_lock('w')").rows_json, "[[null]]");
  struct Row {
    std::string query;
    std::string error;  // empty: runs
  };
  const Row rows[] = {
      {"desc select * from (select get_lock('w', 30) as x) d", "`GET_LOCK` is not allowed in read-only mode"},
      {"DESCRIBE SELECT * FROM (SELECT GET_LOCK('w', 30) AS x) d", "`GET_LOCK` is not allowed in read-only mode"},
      {"explain select * from (select get_lock('w', 30) as x) d", "`GET_LOCK` is not allowed in read-only mode"},
      {"desc select * from (select load_file('/etc/hostname') as x) d having x like 'v%'",
       "`LOAD_FILE` is not allowed in read-only mode"},
      {"desc described", ""},
      {"describe app.described 'n%'", ""},
      {"desc select * from described", ""},
  };
  for (const Row& row : rows) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(db_query_read_only(c.id, row.query).error, row.error) << row.query;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << row.query;
  }
  EXPECT_EQ(db_query(c.id, "SELECT 1").rows_json, R"([["1"]])");
}

TEST(Mysql, DatabasesAndOpenFailures) {
  Opened c("my-databases");
  EXPECT_EQ(db_query(c.id, "SELECT DATABASE()").rows_json, R"([["app"]])");
  EXPECT_EQ(db_query(c.id, "SELECT DATABASE()", 10, "other").rows_json, R"([["other"]])");
  auto no_database = args("");
  Opened bare("my-bare", no_database);
  EXPECT_EQ(db_query(bare.id, "SELECT DATABASE()").rows_json, "[[null]]");

  auto wrong = args();
  wrong.password = "wrong";
  EXPECT_EQ(db_open("my-refused", wrong).payload.s,
            "Access denied for user 'korvane'@'127.0.0.1' (using password: YES)");
  EXPECT_EQ(db_open(c.id, wrong).kind, 1);
  EXPECT_EQ(db_query(c.id, "SELECT 1").rows_json, R"([["1"]])");

  // The test server has no TLS: the modes that only prefer TLS connect in
  // clear, the others never do.
  for (std::string mode : {"", "allow", "prefer", "disable"}) {
    auto a = args();
    a.ssl_mode = mode;
    EXPECT_EQ(db_open("my-tls", a).payload.s, "") << mode;
  }
  auto require = args();
  require.ssl_mode = "require";
  EXPECT_EQ(db_open("my-tls", require).payload.s, "the server does not support TLS, but TLS was required");
  for (std::string mode : {"verify-ca", "verify-full"}) {
    auto a = args();
    a.ssl_mode = mode;
    EXPECT_EQ(db_open("my-tls", a).payload.s, "TLS/SSL error: SSL is required, but the server does not support it")
        << mode;
  }
  db_close("my-tls");
}

// The server sessions behind the connection's pool: one per connection
// that overlapping queries took.
std::set<std::string> pooled_sessions(const std::string& id, size_t overlapping) {
  return single_cells_of_burst(id, "SELECT CONNECTION_ID() FROM (SELECT SLEEP(0.3)) AS s", overlapping);
}

// Connections the server ended while they sat idle in the pool are found
// there before any query is sent on them, however many were pooled: every
// query after that runs.
TEST(Mysql, ConnectionsEndedByTheServerAreReplacedBeforeUse) {
  using Clock = std::chrono::steady_clock;
  Opened ender("my-ender");
  for (size_t pooled : {1, 2}) {
    for (bool read_only : {false, true}) {
      SCOPED_TRACE(testing::Message() << pooled << " pooled, read-only " << read_only);
      Opened c("my-ended");
      auto sessions = pooled_sessions(c.id, pooled);
      ASSERT_EQ(sessions.size(), pooled);
      for (const auto& session : sessions) {
        ASSERT_EQ(db_query(ender.id, "KILL " + session).error, "");
        // The server ends a killed session when its thread next looks.
        auto gone = [&] {
          return db_query(ender.id, "SELECT count(*) FROM information_schema.processlist WHERE id = " + session)
                     .rows_json == R"([["0"]])";
        };
        for (auto until = Clock::now() + std::chrono::seconds(10); !gone() && Clock::now() < until;)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      for (int i = 0; i < 3; ++i) EXPECT_EQ(db_query(c.id, "SELECT 1", 10, "", read_only).rows_json, R"([["1"]])");
    }
  }
}

// Closing a connection ends the statements running on it, one on each of
// the pool's connections and on both query paths, within seconds: each
// answers that the connection was closed, and no socket or thread stays.
// In clear and over TLS, whose layer sits between the socket and the reads.
TEST(Mysql, CloseEndsTheRunningQueries) {
  using Clock = std::chrono::steady_clock;
  auto& gui = FakeGui::instance();
  auto in_clear = args(), over_tls = args();
  over_tls.port = tls_server->port();
  over_tls.ssl_mode = "require";
  // Each run's statement is its own, in the whole program: the server ends
  // a sleep whose client left only at its next check, some seconds later.
  static int run = 0;
  for (const OpenArgs& connection : {in_clear, over_tls}) {
    Opened watcher("my-close-watcher", connection);
    std::string statement;
    auto sleeping = [&] {
      return db_query(watcher.id, "SELECT count(*) FROM information_schema.processlist WHERE info = '" + statement +
                                      "'")
          .rows_json;
    };
    leaves_nothing_behind([&] {
      statement = "SELECT SLEEP(600) AS run_" + std::to_string(++run);
      ASSERT_EQ(db_open("my-busy", connection).kind, 0);
      DartPort plain = gui.open_port(), read_only = gui.open_port();
      wire_korvane_api_db_query(plain, wire_text("my-busy"), wire_text(statement), 10, wire_text(""));
      wire_korvane_api_db_query_read_only(read_only, wire_text("my-busy"), wire_text(statement), 10, wire_text(""));
      for (auto until = Clock::now() + std::chrono::seconds(20); sleeping() != R"([["2"]])" && Clock::now() < until;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ASSERT_EQ(sleeping(), R"([["2"]])") << connection.ssl_mode;
      auto started = Clock::now();
      EXPECT_EQ(db_close("my-busy").kind, 0);
      auto plain_answer = gui.next_reply(plain, std::chrono::seconds(20));
      auto read_only_answer = gui.next_reply(read_only, std::chrono::seconds(20));
      EXPECT_LT(Clock::now() - started, std::chrono::seconds(10)) << connection.ssl_mode;
      gui.close_port(plain);
      gui.close_port(read_only);
      for (const auto& answer : {plain_answer, read_only_answer}) {
        ASSERT_TRUE(answer) << connection.ssl_mode;
        EXPECT_EQ(answer->kind, 1);
        EXPECT_EQ(answer->payload.s, "the database connection was closed while the query ran");
      }
      EXPECT_EQ(db_query("my-busy", "SELECT 1").error, "database connection not found");
    });
  }
}

TEST(Mysql, TlsModes) {
  auto a = args();
  a.port = tls_server->port();
  // The cipher of the session, empty in clear.
  auto cipher = [&](const std::string& mode) {
    a.ssl_mode = mode;
    Opened c("my-tls", a);
    auto status = db_query(c.id, "SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    return status.error.empty() ? status.rows_json : status.error;
  };
  for (const char* mode : {"", "allow", "prefer", "require"})
    EXPECT_NE(cipher(mode), R"([["Ssl_cipher",""]])") << mode;
  EXPECT_EQ(cipher("disable"), R"([["Ssl_cipher",""]])");
  // The verify modes check the certificate against the trusted authorities
  // (here the test's, through SSL_CERT_FILE) and the host name with it.
  for (const char* mode : {"verify-ca", "verify-full"}) {
    a.ssl_mode = mode;
    auto untrusted = db_open("my-verify", a);
    EXPECT_NE(untrusted.payload.s.find("certificate"), std::string::npos) << untrusted.payload.s;
    setenv("SSL_CERT_FILE", tls_server->ca_file().c_str(), 1);
    EXPECT_NE(cipher(mode), R"([["Ssl_cipher",""]])") << mode;
    unsetenv("SSL_CERT_FILE");
  }
  a.ssl_mode = "verify_full";
  EXPECT_EQ(db_open("my-verify", a).payload.s, "unknown TLS mode: verify_full");
  EXPECT_EQ(db_query("my-verify", "SELECT 1").error, "database connection not found");
}

using Lines = std::vector<std::string>;

TEST(Mysql, Listings) {
  Opened c("my-listings");
  const std::string db = "catalog";
  for (const char* statement :
       {"CREATE DATABASE catalog", "CREATE TABLE catalog.parent (id INT PRIMARY KEY)",
        "CREATE TABLE catalog.`a\"b` (k INT, v INT, note VARCHAR(10) DEFAULT 'n', parent_id INT, "
        "PRIMARY KEY (k, v), UNIQUE KEY ab_note (note, k), FOREIGN KEY (parent_id) REFERENCES catalog.parent (id))",
        "CREATE VIEW catalog.v AS SELECT 1 AS one", "CREATE USER reader", "GRANT SELECT ON catalog.`a\"b` TO reader"})
    ASSERT_EQ(db_query(c.id, statement).error, "") << statement;

  EXPECT_EQ(db_databases(c.id).items, (Lines{"app", "catalog", "information_schema", "mysql", "other",
                                             "performance_schema", "sys"}));
  EXPECT_EQ(db_tables(c.id, db).items, (Lines{"|a\"b|table|0", "|parent|table|0", "|v|view|-1"}));
  Opened own("my-listings-own", args(db));
  EXPECT_EQ(db_tables(own.id).items, db_tables(c.id, db).items);
  EXPECT_EQ(db_columns(c.id, db, "", "a\"b").items,
            (Lines{"k|int(11)|not null|pk|-", "v|int(11)|not null|pk|-", "note|varchar(10)|null||'n'",
                   "parent_id|int(11)|null||NULL"}));
  auto overview = db_table_overview(c.id, db, "", "a\"b");
  ASSERT_EQ(overview.kind, 0) << overview.payload.s;
  EXPECT_EQ(overview.payload.s,
            R"j({"columns":[{"name":"k","type":"int(11)","nullable":false,"pk":true,"default":null},)j"
            R"j({"name":"v","type":"int(11)","nullable":false,"pk":true,"default":null},)j"
            R"j({"name":"note","type":"varchar(10)","nullable":true,"pk":false,"default":"'n'"},)j"
            R"j({"name":"parent_id","type":"int(11)","nullable":true,"pk":false,"default":"NULL"}],)j"
            R"j("indexes":[{"name":"ab_note","unique":true,"columns":["note","k"]},)j"
            R"j({"name":"parent_id","unique":false,"columns":["parent_id"]},)j"
            R"j({"name":"PRIMARY","unique":true,"columns":["k","v"]}],)j"
            R"j("foreign_keys":[{"column":"parent_id","ref_table":"parent","ref_column":"id"}],)j"
            R"j("grants":[{"grantee":"'reader'@'%'","privilege":"SELECT"}]})j");
  EXPECT_EQ(db_table_overview(c.id, db, "", "missing").payload.s,
            R"j({"columns":[],"indexes":[],"foreign_keys":[],"grants":[]})j");
}

// The listings put the names they are given into their statements as
// literals the driver escapes: a name with quotes and backslashes lists its
// own table and nothing else, whether the session reads a backslash as an
// escape or not.
TEST(Mysql, ListingsTakeNamesAsTheyAre) {
  Opened c("my-listing-names");
  const std::vector<std::string> names{"it's", "back\\slash", "x' OR 'a'='a", "x\\' OR 1=1 #"};
  for (const std::string& name : names)
    ASSERT_EQ(db_query(c.id, "CREATE TABLE `" + name + "` (n INT)").error, "") << name;
  ASSERT_EQ(db_query(c.id, "CREATE TABLE bystander (a INT, b INT)").error, "");
  for (const char* mode : {"", "NO_BACKSLASH_ESCAPES"}) {
    ASSERT_EQ(db_query(c.id, std::string("SET SESSION sql_mode = '") + mode + "'").error, "");
    // Calls one after another use the pool's one connection.
    ASSERT_EQ(db_query(c.id, "SELECT @@sql_mode").rows_json, std::string(R"([[")") + mode + R"("]])");
    for (const std::string& name : names) {
      EXPECT_EQ(db_columns(c.id, "", "", name).items, Lines{"n|int(11)|null||NULL"}) << mode << " " << name;
      EXPECT_EQ(db_table_overview(c.id, "", "", name).payload.s,
                R"j({"columns":[{"name":"n","type":"int(11)","nullable":true,"pk":false,"default":"NULL"}],)j"
                R"j("indexes":[],"foreign_keys":[],"grants":[]})j")
          << mode << " " << name;
    }
    EXPECT_TRUE(db_columns(c.id, "", "", "missing' OR '1'='1").items.empty()) << mode;
  }
}

}  // namespace

}  // namespace korvane::test
