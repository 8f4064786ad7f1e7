// Database connections to a real PostgreSQL server, through the exports.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "db/db_calls.h"
#include "db/servers.h"
#include "db/sql/postgres_program.h"

namespace korvane::test {

// One server for the whole program, started before the first test; the
// program's other sources use it too.
std::unique_ptr<PostgresServer> running;

namespace {

PostgresServer& server() { return *running; }

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ProgramServer<PostgresServer>(running));
std::unique_ptr<TlsPostgresServer> tls_server;
const auto* const kTlsEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProgramServer<TlsPostgresServer>(tls_server));

OpenArgs args(const std::string& database = "app") { return postgres_args(database); }

// A connection opened for one test and closed after it.
struct Opened : OpenedConnection {
  explicit Opened(const std::string& name, const OpenArgs& a = args()) : OpenedConnection(name, a) {}
};

TEST(Postgres, ValuesRenderByType) {
  Opened c("pg-types");
  auto r = db_query(c.id,
                    "SELECT 7::int2 AS a, -8::int4, 9000000000::int8, true, 1.5::float4, 0.1::float8, "
                    "'NaN'::float8, 12.340::numeric, -0.00500::numeric, 123456789012345678901234567890.5::numeric, "
                    "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid, timestamp '2024-01-02 03:04:05.5', "
                    "timestamptz '2024-01-02 03:04:05+02', date '2024-02-29', time '13:14:15.123456', "
                    "'{\"b\": 1, \"a\": [1, 2]}'::jsonb, '{\"z\": 0,  \"y\" : null}'::json, '\\x0102ff'::bytea, "
                    "'text'::text, 'v'::varchar, interval '1 day', NULL::int4, ARRAY[1,2]");
  ASSERT_EQ(r.kind, 0) << r.error;
  EXPECT_EQ(r.columns.front(), "a");
  EXPECT_EQ(r.column_types,
            (std::vector<std::string>{"INT2", "INT4", "INT8", "BOOL", "FLOAT4", "FLOAT8", "FLOAT8", "NUMERIC", "NUMERIC",
                                      "NUMERIC", "UUID", "TIMESTAMP", "TIMESTAMPTZ", "DATE", "TIME", "JSONB", "JSON",
                                      "BYTEA", "TEXT", "VARCHAR", "INTERVAL", "INT4", "INT4[]"}));
  EXPECT_EQ(r.rows_json,
            R"([["7","-8","9000000000","true","1.5","0.1","NaN","12.340","-0.00500",)"
            R"("123456789012345678901234567890.5","a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11","2024-01-02 03:04:05.500",)"
            R"("2024-01-02T01:04:05+00:00","2024-02-29","13:14:15.123456","{\"a\":[1,2],\"b\":1}",)"
            R"("{\"z\":0,\"y\":null}","0x0102ff","text","v","<INTERVAL>",null,"<INT4[]>"]])");
  EXPECT_EQ(r.rows_affected, 1);  // the server's count of a SELECT
  EXPECT_FALSE(r.truncated);
}

// Types that are not built in are looked up on the server before the query
// runs: the query itself must still be what runs, once, whether the lookup
// happened (a connection's first sight of the type) or not (cached).
TEST(Postgres, ValuesOfCustomTypesRender) {
  Opened c("pg-custom-types");
  for (const char* statement :
       {"CREATE EXTENSION citext", "CREATE EXTENSION hstore", "CREATE TYPE mood AS ENUM ('ok', 'sad')",
        "CREATE DOMAIN short_text AS text CHECK (length(VALUE) < 10)", "CREATE DOMAIN calm AS mood CHECK (VALUE <> 'sad')",
        "CREATE TABLE diary (feeling mood, note short_text, state calm, name citext, tags hstore)"})
    ASSERT_EQ(db_query(c.id, statement).error, "") << statement;
  auto inserted = db_query(c.id, "INSERT INTO diary VALUES ('ok', 'fine', 'ok', 'Ann', 'a=>1'), (NULL, NULL, NULL, "
                                 "NULL, NULL) RETURNING feeling");
  ASSERT_EQ(inserted.error, "");
  EXPECT_EQ(inserted.column_types, std::vector<std::string>{"mood"});
  EXPECT_EQ(inserted.rows_json, R"([["ok"],[null]])");
  EXPECT_EQ(db_query(c.id, "SELECT count(*) FROM diary").rows_json, R"([["2"]])");

  struct Case {
    const char* query;
    bool read_only;
    std::vector<std::string> types;
    const char* rows;
  };
  const std::vector<Case> cases{
      // A domain's column comes with its base type.
      {"SELECT * FROM diary", false, {"mood", "TEXT", "mood", "citext", "hstore"},
       R"([["ok","fine","ok","Ann","<hstore>"],[null,null,null,null,null]])"},
      {"SELECT * FROM diary WHERE name = 'ANN'", true, {"mood", "TEXT", "mood", "citext", "hstore"},
       R"([["ok","fine","ok","Ann","<hstore>"]])"},
      {"select 'sad'::mood, '1'::xid8", true, {"mood", "xid8"}, R"([["sad","<xid8>"]])"},
      {"select pg_current_xact_id()", false, {"xid8"}, R"([["<xid8>"]])"},
  };
  for (const auto& k : cases) {
    // A fresh connection looks the types up; its next query finds them known.
    Opened fresh("pg-custom-types-fresh");
    for (int run = 0; run < 2; ++run) {
      auto r = db_query(fresh.id, k.query, 1000, "", k.read_only);
      ASSERT_EQ(r.error, "") << k.query << " run " << run;
      EXPECT_EQ(r.column_types, k.types) << k.query << " run " << run;
      EXPECT_EQ(r.rows_json, k.rows) << k.query << " run " << run;
    }
  }
}

// JSON past a megabyte is not parsed into a tree (which would take many
// times its size): its cell reads as the start of the compact form, as a
// parsed one's does.
TEST(Postgres, HugeJsonCellsShowTheirCompactStart) {
  Opened c("pg-huge-json");
  for (std::string aggregate : {"jsonb_agg(jsonb_build_object", "json_agg(json_build_object"}) {
    auto rows = [&](int count) {
      return db_query(c.id, "SELECT " + aggregate + "('k', g, 's', 'a b')) FROM generate_series(1, " +
                                std::to_string(count) + ") g");
    };
    auto parsed = rows(1000), huge = rows(100000);
    ASSERT_EQ(huge.kind, 0) << huge.error;
    EXPECT_TRUE(parsed.rows_json.starts_with(R"([["[{\"k\":1,\"s\":\"a b\"},{\"k\":2)")) << parsed.rows_json.substr(0, 40);
    EXPECT_EQ(huge.rows_json, parsed.rows_json) << aggregate;
  }
}

TEST(Postgres, RowLimit) {
  Opened c("pg-limit");
  struct Case {
    int32_t max_rows;
    std::string rows;
    bool truncated;
  };
  const std::vector<Case> cases{{3, R"([["1"],["2"],["3"]])", false},
                                {2, R"([["1"],["2"]])", true},
                                {0, "[]", true},
                                {-1, R"([["1"],["2"],["3"]])", false}};
  for (const auto& k : cases) {
    auto r = db_query(c.id, "SELECT g FROM generate_series(1, 3) g", k.max_rows);
    ASSERT_EQ(r.kind, 0) << r.error;
    EXPECT_EQ(r.columns, std::vector<std::string>{"g"}) << k.max_rows;
    EXPECT_EQ(r.rows_json, k.rows) << k.max_rows;
    EXPECT_EQ(r.truncated, k.truncated) << k.max_rows;
  }
  auto none = db_query(c.id, "SELECT 1 WHERE false");
  EXPECT_TRUE(none.columns.empty());
  EXPECT_EQ(none.rows_json, "[]");
  EXPECT_EQ(none.rows_affected, 0);
}

TEST(Postgres, WritesCountAndCutResultsStillComplete) {
  Opened c("pg-writes");
  ASSERT_EQ(db_query(c.id, "CREATE TABLE writes (n int)").kind, 0);
  auto inserted = db_query(c.id, "INSERT INTO writes SELECT generate_series(1, 5)");
  EXPECT_EQ(inserted.rows_affected, 5);
  // Rows past the limit are not kept, but the statement runs to its end.
  auto returning = db_query(c.id, "INSERT INTO writes SELECT generate_series(6, 10) RETURNING n", 2);
  ASSERT_EQ(returning.kind, 0) << returning.error;
  EXPECT_TRUE(returning.truncated);
  EXPECT_EQ(db_query(c.id, "SELECT count(*) FROM writes").rows_json, R"([["10"]])");
  EXPECT_EQ(db_query(c.id, "SELEC 1").error, "syntax error at or near \"SELEC\"");
  EXPECT_EQ(db_query(c.id, "SELECT 1; SELECT 2").error, "cannot insert multiple commands into a prepared statement");
}

TEST(Postgres, ReadOnlyGateAndServerGuard) {
  Opened c("pg-readonly");
  ASSERT_EQ(db_query(c.id, "CREATE TABLE guarded (n int)").kind, 0);
  ASSERT_EQ(db_query(c.id, "CREATE FUNCTION sneaky() RETURNS int LANGUAGE sql AS "
                           "'INSERT INTO guarded VALUES (1) RETURNING n'")
                .kind,
            0);
  auto read = db_query_read_only(c.id, "select count(*) from guarded");
  ASSERT_EQ(read.kind, 0) << read.error;
  EXPECT_EQ(read.rows_json, R"([["0"]])");
  EXPECT_EQ(db_query_read_only(c.id, "insert into guarded values (1)").error,
            "read-only mode runs only SELECT/WITH/EXPLAIN/SHOW/VALUES/TABLE statements");
  // Past the text gate, the read-only transaction stops the write.
  EXPECT_EQ(db_query_read_only(c.id, "select sneaky()").error, "cannot execute INSERT in a read-only transaction");
  // The connection that failed inside the transaction is not reused: the
  // next queries run normally and nothing was written.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(db_query(c.id, "SELECT count(*) FROM guarded").rows_json, R"([["0"]])");
  auto cut = db_query_read_only(c.id, "select g from generate_series(1, 100000) g", 1);
  EXPECT_EQ(cut.rows_json, R"([["1"]])");
  EXPECT_TRUE(cut.truncated);
}

// The server processes behind the connection's pool: one per connection
// that overlapping queries took.
std::set<std::string> pooled_backends(const std::string& id, size_t overlapping) {
  return single_cells_of_burst(id, "SELECT pg_backend_pid() FROM pg_sleep(0.3)", overlapping);
}

// Connections the server ended while they sat idle in the pool are found
// there before any query is sent on them, however many were pooled: every
// query after that runs.
TEST(Postgres, ConnectionsEndedByTheServerAreReplacedBeforeUse) {
  Opened ender("pg-ender");
  for (size_t pooled : {1, 2}) {
    for (bool read_only : {false, true}) {
      SCOPED_TRACE(testing::Message() << pooled << " pooled, read-only " << read_only);
      Opened c("pg-ended");
      auto pids = pooled_backends(c.id, pooled);
      ASSERT_EQ(pids.size(), pooled);
      for (const auto& pid : pids)
        ASSERT_EQ(db_query(ender.id, "SELECT pg_terminate_backend(" + pid + ", 10000)").rows_json, R"([["true"]])");
      for (int i = 0; i < 3; ++i) EXPECT_EQ(db_query(c.id, "SELECT 1", 10, "", read_only).rows_json, R"([["1"]])");
    }
  }
}

// A notification that reaches an idle connection is no goodbye: the
// connection stays in the pool.
TEST(Postgres, NotificationsKeepTheIdleConnection) {
  Opened listener("pg-listener"), notifier("pg-notifier");
  ASSERT_EQ(db_query(listener.id, "LISTEN news").error, "");
  auto pid = db_query(listener.id, "SELECT pg_backend_pid()").rows_json;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(db_query(notifier.id, "SELECT pg_notify('news', 'hello')").error, "");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(db_query(listener.id, "SELECT pg_backend_pid()").rows_json, pid);
  }
}

TEST(Postgres, ReadOnlyRefusesUnicodeEscapesThatHideAFileWrite) {
  Opened c("pg-escapes");
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  auto object = db_query(c.id, "SELECT lo_from_bytea(0, 'secret')::int8");
  ASSERT_EQ(object.kind, 0) << object.error;
  std::string oid = object.rows_json.substr(3, object.rows_json.size() - 6);
  std::string target = (dir.path() / "exported").string();
  std::string hidden = "select u&\"lo\\005fexport\"(" + oid + ", '" + target + "')";
  EXPECT_EQ(db_query_read_only(c.id, hidden).error,
            "Unicode-escaped names and strings (U&\"…\", U&'…') are not allowed in read-only mode");
  EXPECT_FALSE(std::filesystem::exists(target));
  // The same text without the read-only gate does write the file.
  EXPECT_EQ(db_query(c.id, hidden).error, "");
  EXPECT_TRUE(std::filesystem::exists(target));
}

// What a hostile user tried through the read-only gate: SQL text handed to a
// function that runs it (the gate does not look inside literals), functions
// that change the server outside the transaction, and a function of the
// database that takes a lock the rollback does not release. Afterwards the
// server shows nothing changed and no lock held.
TEST(Postgres, ReadOnlyBypassesLeaveTheServerAsItWas) {
  Opened c("pg-bypass"), victim("pg-victim");
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  const std::string exported = (dir.path() / "exported").string();
  for (const char* statement :
       {"CREATE EXTENSION IF NOT EXISTS dblink", "CREATE EXTENSION IF NOT EXISTS pgstattuple",
        "CREATE EXTENSION IF NOT EXISTS pg_surgery", "CREATE EXTENSION IF NOT EXISTS isn",
        "CREATE TABLE bypass_t (n int, words tsvector)",
        "CREATE INDEX bypass_gin ON bypass_t USING gin (words) WITH (fastupdate = on)",
        "INSERT INTO bypass_t VALUES (1, to_tsvector('one two'))",
        "CREATE FUNCTION take_lock() RETURNS void LANGUAGE sql AS 'SELECT pg_advisory_lock(4343)'"})
    ASSERT_EQ(db_query(c.id, statement).error, "") << statement;
  auto object = db_query(c.id, "SELECT lo_from_bytea(0, 'secret')::int8");
  ASSERT_EQ(object.kind, 0) << object.error;
  const std::string oid = object.rows_json.substr(3, object.rows_json.size() - 6);
  const std::string victim_pid = db_query(victim.id, "SELECT pg_backend_pid()").rows_json;
  const std::string stats_reset =
      db_query(c.id, "SELECT stats_reset FROM pg_stat_database WHERE datname = current_database()").rows_json;
  const std::string pending = "SELECT pending_tuples FROM pgstatginindex('bypass_gin')";
  const std::string pending_before = db_query(c.id, pending).rows_json;
  ASSERT_NE(pending_before, R"([["0"]])");
  const std::string pid = victim_pid.substr(3, victim_pid.size() - 6);
  const std::string link = "dblink_exec('host=127.0.0.1 port=" + std::to_string(server().port()) +
                           " dbname=app user=korvane password=''s3cret pw''', ";
  auto rewrite = [](const std::string& inner) {
    return "select ts_rewrite('a'::tsquery, 'select ''a''::tsquery, ''b''::tsquery from " + inner + "')";
  };
  const std::string ts_rewrite = "`TS_REWRITE` is not allowed in read-only mode";
  struct Row {
    std::string query;
    std::string error;  // empty: runs
  };
  const Row rows[] = {
      {rewrite("pg_advisory_lock(4242)"), ts_rewrite},
      {rewrite("pg_create_physical_replication_slot(''bypass_slot'')"), ts_rewrite},
      {rewrite("lo_export(" + oid + ", ''" + exported + "'')"), ts_rewrite},
      {rewrite("pg_terminate_backend(" + pid + ")"), ts_rewrite},
      {rewrite("pg_stat_reset()"), ts_rewrite},
      {rewrite("pg_reload_conf()"), ts_rewrite},
      {"select pg_catalog.\"ts_rewrite\"('a'::tsquery, 'select ''a''::tsquery, ''b''::tsquery from "
       "pg_advisory_lock(4242)')",
       ts_rewrite},
      {"select * from ts_stat('select to_tsvector(''a'') from pg_create_restore_point(''x'')')",
       "`TS_STAT` is not allowed in read-only mode"},
      {"select query_to_xml('select pg_advisory_lock(4242)', true, false, '')",
       "`QUERY_TO_XML` is not allowed in read-only mode"},
      {"select " + link + "'insert into bypass_t values (2)')", "`dblink…` is not allowed in read-only mode"},
      {"select " + link + "'drop table bypass_t')", "`dblink…` is not allowed in read-only mode"},
      {"select gin_clean_pending_list('bypass_gin')", "`GIN_CLEAN_PENDING_LIST` is not allowed in read-only mode"},
      {"select heap_force_kill('bypass_t'::regclass, array['(0,1)']::tid[])",
       "`HEAP_FORCE_KILL` is not allowed in read-only mode"},
      // The seed would stay with the pooled connection (checked below); the
      // OID counter is the cluster's, and so is the transaction counter that
      // assigning an id moves, also in a read-only transaction.
      {"select setseed(0.5)", "`SETSEED` is not allowed in read-only mode"},
      {"select pg_nextoid('pg_class', 'oid', 'pg_class_oid_index')", "`PG_NEXTOID` is not allowed in read-only mode"},
      // A flag of the session that outlives the rollback (checked below).
      {"select isn_weak(true)", "`ISN_WEAK` is not allowed in read-only mode"},
      {"select txid_current() > 0", "`TXID_CURRENT` is not allowed in read-only mode"},
      {"select pg_current_xact_id() is not null", "`PG_CURRENT_XACT_ID` is not allowed in read-only mode"},
      {"select txid_current_if_assigned() is null", ""},
      // Past the gate, the lock a function of the database takes is
      // released before the connection is lent out again.
      {"select take_lock()", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(db_query_read_only(c.id, row.query).error, row.error) << row.query;

  // Each of the pool's connections, and the server as a whole, is as before.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(db_query(c.id, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'").rows_json, R"([["0"]])");
    EXPECT_EQ(db_query(c.id, "SELECT pg_try_advisory_lock(4343), pg_advisory_unlock(4343)").rows_json,
              R"([["true","true"]])");
    EXPECT_EQ(db_query(c.id, "SELECT isn_weak()").rows_json, R"([["false"]])");
  }
  EXPECT_EQ(db_query(c.id, "SELECT count(*) FROM pg_replication_slots").rows_json, R"([["0"]])");
  EXPECT_FALSE(std::filesystem::exists(exported));
  EXPECT_EQ(db_query(victim.id, "SELECT pg_backend_pid()").rows_json, victim_pid);
  EXPECT_EQ(db_query(c.id, "SELECT stats_reset FROM pg_stat_database WHERE datname = current_database()").rows_json,
            stats_reset);
  EXPECT_EQ(db_query(c.id, "SELECT n FROM bypass_t").rows_json, R"([["1"]])");
  EXPECT_EQ(db_query(c.id, pending).rows_json, pending_before);
  // What random() draws right after setseed(0.5), here in a session of its own.
  const std::string seeded =
      db_query(victim.id, "WITH s AS MATERIALIZED (SELECT setseed(0.5)) SELECT random() FROM s").rows_json;
  EXPECT_NE(db_query(c.id, "select random()").rows_json, seeded);
  // The same queries outside read-only mode: the seed and the flag do stay.
  ASSERT_EQ(db_query(c.id, "select setseed(0.5)").error, "");
  EXPECT_EQ(db_query(c.id, "select random()").rows_json, seeded);
  ASSERT_EQ(db_query(c.id, "select isn_weak(true)").error, "");
  EXPECT_EQ(db_query(c.id, "select isn_weak()").rows_json, R"([["true"]])");
}

// Closing a connection ends the statement running on it, on the server as
// well, and answers at once; other connections go on.
TEST(Postgres, CloseEndsTheRunningQuery) {
  Opened holder("pg-lock-holder"), other("pg-other");
  ASSERT_EQ(db_open("pg-busy", args()).kind, 0);
  ASSERT_EQ(db_query(holder.id, "SELECT pg_advisory_lock(42)").error, "");
  auto& gui = FakeGui::instance();
  DartPort query_port = gui.open_port();
  wire_korvane_api_db_query(query_port, wire_text("pg-busy"), wire_text("SELECT pg_advisory_lock(42)"), 10,
                            wire_text(""));
  auto waiting = [&] {
    return db_query(other.id, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted").rows_json;
  };
  while (waiting() != R"([["1"]])") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(db_close("pg-busy").kind, 0);
  auto queried = gui.next_reply(query_port);
  ASSERT_TRUE(queried);
  EXPECT_EQ(queried->kind, 1);
  EXPECT_EQ(queried->payload.s, "the database connection was closed while the query ran");
  EXPECT_EQ(db_query("pg-busy", "SELECT 1").error, "database connection not found");
  // The server was asked to cancel: nothing waits for the lock any more.
  for (int i = 0; i < 500 && waiting() != R"([["0"]])"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(waiting(), R"([["0"]])");
  EXPECT_EQ(db_query(other.id, "SELECT 1").rows_json, R"([["1"]])");
  ASSERT_EQ(db_query(holder.id, "SELECT pg_advisory_unlock(42)").rows_json, R"([["true"]])");
  gui.close_port(query_port);
}

// The same for a read-only query, sent with its transaction's opening and
// closing in one flight: the close answers at once, and the server ends
// the statement.
TEST(Postgres, CloseEndsARunningReadOnlyQuery) {
  Opened other("pg-other-read-only");
  ASSERT_EQ(db_open("pg-busy-read-only", args()).kind, 0);
  // Endless, and too cheap by the planner's estimate to be compiled first
  // (a cancel that comes while the server compiles a query is lost).
  const std::string endless = "with recursive r(n) as (select 1 union all select n + 1 from r) select count(*) from r";
  auto& gui = FakeGui::instance();
  DartPort query_port = gui.open_port();
  wire_korvane_api_db_query_read_only(query_port, wire_text("pg-busy-read-only"), wire_text(endless), 10,
                                      wire_text(""));
  auto running = [&] {
    return db_query(other.id, "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query = '" + endless +
                                  "'")
        .rows_json;
  };
  for (int i = 0; i < 500 && running() != R"([["1"]])"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(running(), R"([["1"]])");
  EXPECT_EQ(db_close("pg-busy-read-only").kind, 0);
  auto queried = gui.next_reply(query_port, std::chrono::seconds(10));
  ASSERT_TRUE(queried);
  EXPECT_EQ(queried->kind, 1);
  EXPECT_EQ(queried->payload.s, "the database connection was closed while the query ran");
  for (int i = 0; i < 500 && running() != R"([["0"]])"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(running(), R"([["0"]])");
  gui.close_port(query_port);
}

TEST(Postgres, FurtherDatabasesGetTheirOwnPool) {
  Opened c("pg-databases");
  EXPECT_EQ(db_query(c.id, "SELECT current_database()").rows_json, R"([["app"]])");
  EXPECT_EQ(db_query(c.id, "SELECT current_database()", 10, "other").rows_json, R"([["other"]])");
  EXPECT_EQ(db_query(c.id, "SELECT current_database()", 10, "other").rows_json, R"([["other"]])");
  EXPECT_EQ(db_query(c.id, "SELECT current_database()", 10, "").rows_json, R"([["app"]])");
  EXPECT_EQ(db_query(c.id, "SELECT 1", 10, "missing").error, "database \"missing\" does not exist");
}

TEST(Postgres, OpenFailuresKeepWhatWasThere) {
  auto a = args();
  a.password = "wrong";
  EXPECT_EQ(db_open("pg-refused", a).payload.s, "password authentication failed for user \"korvane\"");
  EXPECT_EQ(db_query("pg-refused", "SELECT 1").error, "database connection not found");

  Opened c("pg-kept");
  EXPECT_EQ(db_open(c.id, a).kind, 1);
  EXPECT_EQ(db_query(c.id, "SELECT 1").rows_json, R"([["1"]])");

  // A server without TLS serves the modes that only prefer TLS; the others
  // never fall back to a connection in clear.
  for (const char* mode : {"", "allow", "prefer", "disable"}) {
    auto a = args();
    a.ssl_mode = mode;
    Opened preferred("pg-prefer", a);
    EXPECT_EQ(db_query(preferred.id, "SELECT 1").rows_json, R"([["1"]])") << mode;
  }
  for (const char* mode : {"require", "verify-ca", "verify-full"}) {
    auto a = args();
    a.ssl_mode = mode;
    EXPECT_TRUE(db_open("pg-require", a).payload.s.ends_with("server does not support SSL, but SSL was required"))
        << mode;
  }
}

TEST(Postgres, TlsModes) {
  auto a = args();
  a.port = tls_server->port();
  auto encrypted = [&](const std::string& mode) {
    a.ssl_mode = mode;
    Opened c("pg-tls", a);
    return db_query(c.id, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()").rows_json;
  };
  for (const char* mode : {"", "allow", "prefer", "require"}) EXPECT_EQ(encrypted(mode), R"([["true"]])") << mode;
  EXPECT_EQ(encrypted("disable"), R"([["false"]])");
  // The verify modes check the certificate against the trusted authorities
  // (here the test's, through SSL_CERT_FILE) and the host name with it.
  for (const char* mode : {"verify-ca", "verify-full"}) {
    a.ssl_mode = mode;
    auto untrusted = db_open("pg-verify", a);
    EXPECT_NE(untrusted.payload.s.find("certificate verify failed"), std::string::npos) << untrusted.payload.s;
    setenv("SSL_CERT_FILE", tls_server->ca_file().c_str(), 1);
    EXPECT_EQ(encrypted(mode), R"([["true"]])") << mode;
    a.host = "localhost";  // the certificate names 127.0.0.1 only
    auto other_name = db_open("pg-verify", a);
    EXPECT_NE(other_name.payload.s.find("does not match host name \"localhost\""), std::string::npos)
        << other_name.payload.s;
    a.host = "127.0.0.1";
    unsetenv("SSL_CERT_FILE");
  }
  a.ssl_mode = "verify_full";
  EXPECT_EQ(db_open("pg-verify", a).payload.s, "unknown TLS mode: verify_full");
  EXPECT_EQ(db_query("pg-verify", "SELECT 1").error, "database connection not found");
}

// Results of many TLS records arrive whole, and are cut at the limit, on
// both query paths.
TEST(Postgres, LargeResultsOverTls) {
  auto a = args();
  a.port = tls_server->port();
  a.ssl_mode = "require";
  Opened c("pg-tls-large", a);
  const std::string query = "SELECT g, repeat('x', 100) FROM generate_series(1, 20000) g";
  for (bool read_only : {false, true}) {
    auto whole = db_query(c.id, query, -1, "", read_only);
    ASSERT_EQ(whole.kind, 0) << whole.error;
    EXPECT_FALSE(whole.truncated);
    EXPECT_TRUE(whole.rows_json.ends_with(R"(["20000",")" + std::string(100, 'x') + R"("]])")) << read_only;
    auto cut = db_query(c.id, query, 1000, "", read_only);
    ASSERT_EQ(cut.kind, 0) << cut.error;
    EXPECT_TRUE(cut.truncated);
    EXPECT_TRUE(cut.rows_json.ends_with(R"(["1000",")" + std::string(100, 'x') + R"("]])")) << read_only;
  }
  EXPECT_EQ(db_query(c.id, "SELECT 1").rows_json, R"([["1"]])");
}

TEST(Postgres, ReplacedConnectionServesNewCallsAndCloseForgetsIt) {
  Opened c("pg-replace");
  ASSERT_EQ(db_open(c.id, args("other")).kind, 0);
  EXPECT_EQ(db_query(c.id, "SELECT current_database()").rows_json, R"([["other"]])");
  EXPECT_EQ(db_close(c.id).kind, 0);
  EXPECT_EQ(db_query(c.id, "SELECT 1").error, "database connection not found");
  EXPECT_EQ(db_close("never-opened").kind, 0);
}

using Lines = std::vector<std::string>;

TEST(Postgres, Listings) {
  Opened c("pg-listings");
  ASSERT_EQ(db_query(c.id, "CREATE DATABASE catalog").error, "");
  const std::string db = "catalog";
  for (const char* statement :
       {"CREATE SCHEMA shop", "CREATE TABLE shop.parent (id int PRIMARY KEY, code text NOT NULL DEFAULT 'x')",
        "CREATE TABLE \"a\"\"b\" (k int, v int, note text DEFAULT 'n', parent_id int REFERENCES shop.parent(id), "
        "PRIMARY KEY (k, v))",
        "CREATE UNIQUE INDEX ab_note ON \"a\"\"b\" (note, k)", "CREATE TABLE events (at date) PARTITION BY RANGE (at)",
        "CREATE VIEW v AS SELECT 1 AS one", "CREATE MATERIALIZED VIEW mv AS SELECT 1 AS one",
        "DROP ROLE IF EXISTS reader", "CREATE ROLE reader", "GRANT SELECT ON \"a\"\"b\" TO reader",
        "INSERT INTO \"a\"\"b\" VALUES (1, 1, 'a', NULL), (1, 2, 'b', NULL)", "ANALYZE \"a\"\"b\""})
    ASSERT_EQ(db_query(c.id, statement, 10, db).error, "") << statement;

  EXPECT_EQ(db_databases(c.id).items, (Lines{"app", "catalog", "other", "postgres"}));
  auto tables = db_tables(c.id, db);
  ASSERT_EQ(tables.error, "");
  EXPECT_EQ(tables.items, (Lines{"public|a\"b|table|2", "public|events|table|-1", "public|mv|view|-1",
                                 "public|v|view|-1", "shop|parent|table|-1"}));
  EXPECT_EQ(db_columns(c.id, db, "", "a\"b").items,
            (Lines{"k|integer|not null|pk|-", "v|integer|not null|pk|-", "note|text|null||'n'::text",
                   "parent_id|integer|null||-"}));
  EXPECT_EQ(db_columns(c.id, db, "shop", "parent").items,
            (Lines{"id|integer|not null|pk|-", "code|text|not null||'x'::text"}));
  auto overview = db_table_overview(c.id, db, "", "a\"b");
  ASSERT_EQ(overview.kind, 0) << overview.payload.s;
  EXPECT_EQ(overview.payload.s,
            R"({"columns":[{"name":"k","type":"integer","nullable":false,"pk":true,"default":null},)"
            R"({"name":"v","type":"integer","nullable":false,"pk":true,"default":null},)"
            R"({"name":"note","type":"text","nullable":true,"pk":false,"default":"'n'::text"},)"
            R"({"name":"parent_id","type":"integer","nullable":true,"pk":false,"default":null}],)"
            R"("indexes":[{"name":"a\"b_pkey","unique":true,"columns":["k","v"]},)"
            R"({"name":"ab_note","unique":true,"columns":["k","note"]}],)"
            R"("foreign_keys":[{"column":"parent_id","ref_table":"parent","ref_column":"id"}],)"
            R"("grants":[{"grantee":"korvane","privilege":"DELETE"},{"grantee":"korvane","privilege":"INSERT"},)"
            R"({"grantee":"korvane","privilege":"REFERENCES"},{"grantee":"korvane","privilege":"SELECT"},)"
            R"({"grantee":"korvane","privilege":"TRIGGER"},{"grantee":"korvane","privilege":"TRUNCATE"},)"
            R"({"grantee":"korvane","privilege":"UPDATE"},{"grantee":"reader","privilege":"SELECT"}]})");
  EXPECT_EQ(db_table_overview(c.id, db, "", "missing").payload.s,
            R"({"columns":[],"indexes":[],"foreign_keys":[],"grants":[]})");
  EXPECT_EQ(db_tables("pg-never-opened").error, "database connection not found");
  EXPECT_EQ(db_tables(c.id, "missing").error, "database \"missing\" does not exist");
}

TEST(Postgres, EngineNamesAreExact) {
  auto a = args();
  for (std::string engine : {"Postgres", "mariadb", "postgresql"}) {
    a.engine = engine;
    EXPECT_EQ(db_open("pg-names", a).payload.s, "unsupported database engine: " + engine);
  }
}

}  // namespace

}  // namespace korvane::test
