// How many round trips the PostgreSQL and MariaDB calls take, counted on the
// real servers through a relay, and what the calls that save round trips do
// at their edges: several statements in one text, an error inside, a write
// the read-only transaction refuses, the row limit, a type met the first
// time.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "db/db_calls.h"
#include "db/servers.h"
#include "support/round_trip_counter.h"

namespace korvane::test {
namespace {

// One server of each for the whole program, started before the first test.
std::unique_ptr<PostgresServer> postgres;
const auto* const kPostgres = ::testing::AddGlobalTestEnvironment(new ProgramServer<PostgresServer>(postgres));
std::unique_ptr<MariadbServer> mariadb;
const auto* const kMariadb = ::testing::AddGlobalTestEnvironment(new ProgramServer<MariadbServer>(mariadb));

OpenArgs args(const std::string& engine, uint16_t port) {
  OpenArgs a;
  a.engine = engine;
  a.port = port;
  a.database = "app";
  a.user = kDbUser;
  a.password = kDbPassword;
  return a;
}

// A connection whose every byte passes the relay that counts round trips.
class Counted {
 public:
  Counted(const std::string& id, OpenArgs a) : relay_(a.port), opened_(id, with_port(a, relay_.port())) {}
  const std::string& id() const { return opened_.id; }

  // The round trips of `call`, made when the pool holds a working
  // connection (a call before it opens one when none is left).
  int trips(const std::function<void()>& call) {
    EXPECT_EQ(db_query(id(), "SELECT 1").rows_json, R"([["1"]])");
    relay_.take();
    call();
    return relay_.take();
  }

 private:
  static OpenArgs with_port(OpenArgs a, uint16_t port) {
    a.port = port;
    return a;
  }
  RoundTripCounter relay_;
  OpenedConnection opened_;
};

struct QueryCase {
  const char* name;
  const char* query;
  bool read_only;
  const char* rows;   // when it runs
  const char* error;  // else
  int trips;
};

void expect_trips(Counted& c, const QueryCase& k) {
  SCOPED_TRACE(k.name);
  QueryReply reply;
  EXPECT_EQ(c.trips([&] { reply = db_query(c.id(), k.query, 1000, "", k.read_only); }), k.trips);
  EXPECT_EQ(reply.error, k.error);
  if (!*k.error) {
    EXPECT_EQ(reply.rows_json, k.rows);
  }
}

TEST(PostgresRoundTrips, AQueryIsOneFlightWhateverItMeets) {
  OpenedConnection setup("pg-trips-setup", args("postgres", postgres->port()));
  for (const char* statement :
       {"CREATE TABLE trip_guarded (n int)",
        "CREATE FUNCTION trip_sneaky() RETURNS int LANGUAGE sql AS 'INSERT INTO trip_guarded VALUES (1) RETURNING n'"})
    ASSERT_EQ(db_query(setup.id, statement).error, "") << statement;
  Counted c("pg-trips", args("postgres", postgres->port()));
  const QueryCase cases[] = {
      {"a query", "SELECT 1 AS one, 'two'", false, R"([["1","two"]])", "", 1},
      {"read-only: the transaction, the query, its rollback and the locks' release", "select 1, 'two'", true,
       R"([["1","two"]])", "", 1},
      {"several statements in one text", "SELECT 1; SELECT 2", false, "",
       "cannot insert multiple commands into a prepared statement", 1},
      {"an error inside", "SELECT 1/0", false, "", "division by zero", 1},
      {"an error inside, read-only", "select 1/0", true, "", "division by zero", 1},
      {"an error after rows, read-only", "select 1/(2 - g) from generate_series(1, 3) g", true, "",
       "division by zero", 1},
      {"a missing table, read-only", "select * from trip_missing", true, "",
       "relation \"trip_missing\" does not exist", 1},
      {"a write the read-only transaction refuses", "select trip_sneaky()", true, "",
       "cannot execute INSERT in a read-only transaction", 1},
      {"a write", "INSERT INTO trip_guarded VALUES (2)", false, "[]", "", 1},
      {"a copy out, its data dropped", "COPY (SELECT 1 UNION ALL SELECT 2) TO STDOUT", false, "[]", "", 1},
      // The server waits for the data, which the client refuses.
      {"a copy in", "COPY trip_guarded FROM STDIN", false, "",
       "COPY from stdin failed: copying from the client is not supported", 2},
  };
  for (const QueryCase& k : cases) expect_trips(c, k);
  // Only the plain write went through; no transaction or lock stayed open.
  EXPECT_EQ(db_query(c.id(), "SELECT n FROM trip_guarded").rows_json, R"([["2"]])");
  EXPECT_EQ(db_query(setup.id,
                     "SELECT count(*) FROM pg_stat_activity WHERE state LIKE 'idle in transaction%' UNION ALL "
                     "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'")
                .rows_json,
            R"([["0"],["0"]])");
}

// Rows past the limit are cancelled on the server (a connection of its own
// carries the cancel); the pooled connection comes back out of the
// transaction and serves the next query in one flight.
TEST(PostgresRoundTrips, ACutResultLeavesTheConnectionReady) {
  Counted c("pg-trips-cut", args("postgres", postgres->port()));
  const char* many = "select row_number() over () from pg_class a, pg_class b, pg_class c";
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only);
    QueryReply cut;
    // The flight and the cancel, and a rollback sent again when the cancel
    // met the read-only transaction's end.
    EXPECT_LE(c.trips([&] { cut = db_query(c.id(), many, 2, "", read_only); }), 3);
    EXPECT_EQ(cut.rows_json, R"([["1"],["2"]])");
    EXPECT_TRUE(cut.truncated);
    expect_trips(c, {"the next query", "select 3", true, R"([["3"]])", "", 1});
    EXPECT_EQ(db_query(c.id(), "SELECT count(*) FROM pg_stat_activity WHERE state LIKE 'idle in transaction%'").rows_json,
              R"([["0"]])");
  }
}

// A type the connection has not met is looked up after the query, in one
// more round trip; the rows that came before it are shown by it, up to the
// limit.
TEST(PostgresRoundTrips, ATypeMetTheFirstTimeCostsOneMore) {
  OpenedConnection setup("pg-trips-types", args("postgres", postgres->port()));
  ASSERT_EQ(db_query(setup.id, "CREATE TYPE trip_mood AS ENUM ('ok', 'sad')").error, "");
  ASSERT_EQ(db_query(setup.id, "CREATE TYPE trip_pair AS (a int, b text)").error, "");
  const std::string query =
      "select g, (array['ok', 'sad', null])[g]::trip_mood, row(g, 'x')::trip_pair from generate_series(1, 3) g";
  const std::vector<std::string> types{"INT4", "trip_mood", "trip_pair"};
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only);
    Counted c("pg-trips-fresh", args("postgres", postgres->port()));
    for (int trips : {2, 1}) {
      QueryReply r;
      EXPECT_EQ(c.trips([&] { r = db_query(c.id(), query, 1000, "", read_only); }), trips);
      EXPECT_EQ(r.column_types, types);
      EXPECT_EQ(r.rows_json, R"([["1","ok","<trip_pair>"],["2","sad","<trip_pair>"],["3",null,"<trip_pair>"]])");
      EXPECT_FALSE(r.truncated);
    }
    Counted cut("pg-trips-fresh-cut", args("postgres", postgres->port()));
    auto r = db_query(cut.id(), query, 2, "", read_only);
    EXPECT_EQ(r.column_types, types);
    EXPECT_EQ(r.rows_json, R"([["1","ok","<trip_pair>"],["2","sad","<trip_pair>"]])");
    EXPECT_TRUE(r.truncated);
  }
}

TEST(MariadbRoundTrips, ListingsTakeOneEachAndReadOnlyFour) {
  OpenedConnection setup("my-trips-setup", args("mysql", mariadb->port()));
  for (const char* statement :
       {"CREATE TABLE trip_keyed (k INT PRIMARY KEY, v INT)", "CREATE TABLE trip_guarded (n INT)",
        "CREATE FUNCTION trip_sneaky() RETURNS INT MODIFIES SQL DATA "
        "BEGIN INSERT INTO trip_guarded VALUES (1); RETURN 1; END"})
    ASSERT_EQ(db_query(setup.id, statement).error, "") << statement;
  Counted c("my-trips", args("mysql", mariadb->port()));
  using Lines = std::vector<std::string>;
  struct ListingCase {
    const char* name;
    std::function<Lines()> call;
    Lines expected;  // empty: not compared
    int trips;
  };
  const ListingCase listings[] = {
      {"databases", [&] { return db_databases(c.id()).items; }, {}, 1},
      {"tables", [&] { return db_tables(c.id()).items; }, {"|trip_guarded|table|0", "|trip_keyed|table|0"}, 1},
      {"columns", [&] { return db_columns(c.id(), "", "", "trip_keyed").items; },
       {"k|int(11)|not null|pk|-", "v|int(11)|null||NULL"}, 1},
      // Columns, indexes, foreign keys and grants: a statement each.
      {"table overview", [&] { return Lines{db_table_overview(c.id(), "", "", "trip_keyed").payload.s}; },
       {R"j({"columns":[{"name":"k","type":"int(11)","nullable":false,"pk":true,"default":null},)j"
        R"j({"name":"v","type":"int(11)","nullable":true,"pk":false,"default":"NULL"}],)j"
        R"j("indexes":[{"name":"PRIMARY","unique":true,"columns":["k"]}],"foreign_keys":[],"grants":[]})j"},
       4},
  };
  for (const ListingCase& k : listings) {
    SCOPED_TRACE(k.name);
    Lines got;
    EXPECT_EQ(c.trips([&] { got = k.call(); }), k.trips);
    if (k.expected.empty()) {
      EXPECT_FALSE(got.empty());
    } else {
      EXPECT_EQ(got, k.expected);
    }
  }
  const QueryCase queries[] = {
      {"a query", "SELECT 1 AS one, 'two'", false, R"([["1","two"]])", "", 1},
      // The transaction, the query, the reset (which rolls back) and the
      // session's settings again.
      {"read-only", "select 1, 'two'", true, R"([["1","two"]])", "", 4},
      {"a write the read-only transaction refuses", "select app.trip_sneaky()", true, "",
       "Cannot execute statement in a READ ONLY transaction", 2},
      {"an error inside, read-only", "select * from trip_missing", true, "",
       "Table 'app.trip_missing' doesn't exist", 2},
  };
  for (const QueryCase& k : queries) expect_trips(c, k);
  EXPECT_EQ(db_query(c.id(), "SELECT count(*) FROM trip_guarded").rows_json, R"([["0"]])");
}

}  // namespace
}  // namespace korvane::test
