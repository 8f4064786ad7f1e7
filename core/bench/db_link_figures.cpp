#include "db_link_figures.h"

#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "db/catalog_statements.h"
#include "db/db_calls.h"
#include "db/servers.h"
#include "db_anchors.h"
#include "link_delay.h"

namespace korvane::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 3;
// Ours over the anchor's time, at the most, over a delayed link.
constexpr double kGoal = 1.25;
constexpr double kReadOnlyGoal = 1.5;         // MariaDB's read-only query
// One flight on a fresh connection, its handshake charged: one command,
// and the databases' pipelined SELECT and DBSIZE.
constexpr double kRedisCommandGoal = 2.2;
constexpr double kRedisGroupsGoal = 1.6;      // the key groups
constexpr double kAheadGoal = 1.0;            // the key browser stays ahead

// ---- what the servers hold ----

// Each SQL server has a table "items" with a primary key, a foreign key, an
// index and a grant, so that the overview has something in every list.
constexpr const char* kPostgresSchema[] = {
    "CREATE TABLE customers (id integer PRIMARY KEY, name text NOT NULL)",
    "CREATE TABLE items (id integer PRIMARY KEY, customer_id integer NOT NULL REFERENCES customers (id), "
    "name text NOT NULL, price numeric(10,2) DEFAULT 0, added timestamptz DEFAULT now())",
    "CREATE INDEX items_customer ON items (customer_id)",
    "CREATE ROLE reader",
    "GRANT SELECT ON items TO reader",
    "INSERT INTO customers SELECT g, 'customer ' || g FROM generate_series(1, 10) g",
    "INSERT INTO items SELECT g, 1 + g % 10, 'item ' || g, g * 1.5 FROM generate_series(1, 100) g",
    "ANALYZE",
};
constexpr const char* kMariadbSchema[] = {
    "CREATE TABLE customers (id int PRIMARY KEY, name varchar(100) NOT NULL)",
    "CREATE TABLE items (id int PRIMARY KEY, customer_id int NOT NULL, name varchar(100) NOT NULL, "
    "price decimal(10,2) DEFAULT 0, added timestamp DEFAULT current_timestamp, KEY items_customer (customer_id), "
    "FOREIGN KEY (customer_id) REFERENCES customers (id))",
    "CREATE USER reader",
    "GRANT SELECT ON app.items TO reader",
    "INSERT INTO customers VALUES (1, 'customer 1'), (2, 'customer 2')",
    "INSERT INTO items (id, customer_id, name, price) VALUES (1, 1, 'item 1', 1.5), (2, 2, 'item 2', 3)",
};
constexpr const char* kInfluxData[] = {
    "CREATE DATABASE app",
    "INSERT cpu,host=a value=1.5 1000000000\ncpu,host=b value=2 2000000000\ncpu,host=a value=3 3000000000",
};
constexpr const char* kClickHouseSchema[] = {
    "CREATE DATABASE IF NOT EXISTS app",
    "CREATE TABLE app.items (id UInt32, name String, price Float64) ENGINE = MergeTree ORDER BY id",
    "INSERT INTO app.items VALUES (1, 'item 1', 1.5), (2, 'item 2', 3)",
};
// Redis: "k", 16 carts for the key browser, and enough sessions that
// listing the key groups takes more than one SCAN.
constexpr int kCarts = 16;
constexpr int kSessions = 600;

// ---- the statements our catalogue sends, as a person types them ----

namespace statements = db::catalog_statements;

// `statement` with its parameters ($1, $2, ... or each ?) written in as
// quoted literals. The names here are plain words: nothing to escape.
std::string filled(std::string statement, const std::vector<std::string>& values) {
  size_t next = 0;  // the value a ? stands for
  for (size_t at = 0; at < statement.size(); ++at) {
    size_t value = 0, length = 1;
    if (statement[at] == '?') {
      value = next++;
    } else if (statement[at] == '$' && at + 1 < statement.size() && std::isdigit((unsigned char)statement[at + 1])) {
      value = size_t(statement[at + 1] - '1');
      length = 2;
    } else {
      continue;
    }
    const std::string literal = "'" + values.at(value) + "'";
    statement.replace(at, length, literal);
    at += literal.size() - 1;
  }
  return statement;
}

const std::string kPgColumns = filled(statements::kPgColumns, {"public", "items"});
const std::vector<std::string> kPgOverviewLists = {
    filled(statements::kPgIndexes, {"items", "public"}),
    filled(statements::kPgForeignKeys, {"items", "public"}),
    filled(statements::kPgGrants, {"public", "items"}),
};

const std::string kMySqlTables = filled(statements::kMySqlTables, {"app"});
const std::string kMySqlColumns = filled(statements::kMySqlColumns, {"app", "items"});
const std::vector<std::string> kMySqlOverviewLists = {
    filled(statements::kMySqlIndexes, {"app", "items"}),
    filled(statements::kMySqlForeignKeys, {"app", "items"}),
    filled(statements::kMySqlGrants, {"app", "items"}),
};

// The key browser's summary of a value by its type, as ours asks for it.
const char* summary_command(const std::string& type) {
  if (type == "string") return "GET";
  if (type == "hash") return "HLEN";
  if (type == "list") return "LLEN";
  if (type == "set") return "SCARD";
  if (type == "zset") return "ZCARD";
  return nullptr;
}
// Ours lists the key groups SCAN by SCAN, this many keys at a time, until
// it has seen this many.
constexpr int kScanCount = 500;
constexpr size_t kScanEnough = 5000;

// ---- the servers ----

void must(const std::string& what, int32_t kind, const std::string& error) {
  if (kind == 0) return;
  std::fprintf(stderr, "%s failed: %s\n", what.c_str(), error.c_str());
  std::exit(1);
}
void must(const std::string& what, const test::QueryReply& r) { must(what, r.kind, r.error); }
void must(const std::string& what, const test::ListReply& r) { must(what, r.kind, r.error); }
void must(const std::string& what, const test::Reply& r) { must(what, r.kind, r.payload.s); }

test::OpenArgs postgres_args(uint16_t port) {
  return {.engine = "postgres", .port = port, .database = "app", .user = test::kDbUser,
          .password = test::kDbPassword};
}
test::OpenArgs mariadb_args(uint16_t port) {
  return {.engine = "mysql", .port = port, .database = "app", .user = test::kDbUser, .password = test::kDbPassword};
}
test::OpenArgs redis_args(uint16_t port) {
  return {.engine = "redis", .port = port, .password = test::kDbPassword};
}
test::OpenArgs influx_args(uint16_t port, bool tls) {
  return {.engine = "influxdb", .port = port, .database = "app", .ssl_mode = tls ? "verify-full" : "disable"};
}
test::OpenArgs clickhouse_args(uint16_t port) {
  return {.engine = "clickhouse", .port = port, .database = "app", .user = test::kDbUser,
          .password = test::kDbPassword};
}

// Runs `statements` on a connection opened straight to the server.
template <size_t N>
void seed(const test::OpenArgs& args, const char* const (&statements)[N]) {
  must("opening " + args.engine, test::db_open("seed", args));
  for (const char* statement : statements) must(statement, test::db_query("seed", statement));
  test::db_close("seed");
}

struct Peers {
  test::PostgresServer postgres;
  test::MariadbServer mariadb;
  test::RedisServer redis{false};
  test::InfluxServer influx;
  test::InfluxServer influx_tls{test::kLoopback, true};
  test::ClickHouseServer clickhouse;

  Peers() {
    seed(postgres_args(postgres.port()), kPostgresSchema);
    seed(mariadb_args(mariadb.port()), kMariadbSchema);
    seed(influx_args(influx.port(), false), kInfluxData);
    // Our client checks the certificate against the trust store this names.
    setenv("SSL_CERT_FILE", influx_tls.ca_file().c_str(), 1);
    seed(influx_args(influx_tls.port(), true), kInfluxData);
    // Opened on the server's own database: "app" is made here.
    test::OpenArgs clickhouse_seed = clickhouse_args(clickhouse.port());
    clickhouse_seed.database = "default";
    seed(clickhouse_seed, kClickHouseSchema);
    std::string keys = "MSET k value";
    for (int i = 1; i <= kCarts; ++i) keys += " cart:" + std::to_string(i) + " item" + std::to_string(i);
    for (int i = 0; i < kSessions; ++i) keys += " session:" + std::to_string(i) + " user" + std::to_string(i);
    const char* const redis_keys[] = {keys.c_str()};
    seed(redis_args(redis.port()), redis_keys);
  }
};

// ---- timing ----

// One call's cost: its time and the TCP connections the link accepted.
struct Sample {
  double ms = 0;
  uint64_t connections = 0;
  // A real link charges a round trip for each new connection, which the
  // proxy's own kernel answered for free.
  double charged(int rtt_ms) const { return ms + double(connections) * rtt_ms; }
};

using Side = std::function<Sample()>;

// `call` timed over `link`.
Side over(const Link& link, std::function<void()> call) {
  return [&link, call = std::move(call)] {
    const uint64_t before = link.accepted();
    const auto start = Clock::now();
    call();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return Sample{ms, link.accepted() - before};
  };
}

struct Row {
  std::string call;
  std::string anchor;
  double goal;
  Side ours;
  Side theirs;
};

void print_header(int rtt_ms) {
  std::printf("\nover a %d ms round trip (best of %d; ms with a round trip added for each new TCP connection,\n"
              "round trips = ms / rtt rounded, conn = new TCP connections; ratio = ours / anchor, above 1 is "
              "slower):\n",
              rtt_ms, kRounds);
  std::printf("  %-50s %8s %5s %4s   %-44s %8s %5s %4s %7s  %s\n", "call", "ours ms", "trips", "conn", "anchor",
              "ms", "trips", "conn", "ratio", "goal");
}

void print_row(const Row& row, int rtt_ms) {
  constexpr double kNever = std::numeric_limits<double>::infinity();
  Sample best[2];
  double fastest[2] = {kNever, kNever};
  // The sides take turns, so that a busy spell of the machine falls on both.
  for (int round = 0; round < kRounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const Sample s = side == 0 ? row.ours() : row.theirs();
      if (s.charged(rtt_ms) < fastest[side]) {
        fastest[side] = s.charged(rtt_ms);
        best[side] = s;
      }
    }
  }
  auto trips = [&](double ms) { return rtt_ms > 0 ? std::to_string(std::lround(ms / rtt_ms)) : std::string("-"); };
  auto connections = [&](const Sample& s) {
    return rtt_ms > 0 ? std::to_string(s.connections) : std::string("-");
  };
  const double ratio = fastest[0] / fastest[1];
  std::string verdict = "-";
  if (rtt_ms > 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%s %.2f", ratio <= row.goal ? "met" : "MISSED", row.goal);
    verdict = text;
  }
  std::printf("  %-50s %8.1f %5s %4s   %-44s %8.1f %5s %4s %7.2f  %s\n", row.call.c_str(), fastest[0],
              trips(fastest[0]).c_str(), connections(best[0]).c_str(), row.anchor.c_str(), fastest[1],
              trips(fastest[1]).c_str(), connections(best[1]).c_str(), ratio, verdict.c_str());
  std::fflush(stdout);
}

// ---- the rows ----

// Both sides over the links of one round trip: our connections, opened
// once through each link, and the anchors' sessions.
struct Session {
  Session(const Peers& peers, int rtt)
      : postgres(peers.postgres.port(), rtt), mariadb(peers.mariadb.port(), rtt), redis(peers.redis.port(), rtt),
        influx(peers.influx.port(), rtt), influx_tls(peers.influx_tls.port(), rtt),
        clickhouse(peers.clickhouse.port(), rtt), psql(postgres.port()), mariadb_client(mariadb.port()),
        redis_cli(redis.port()), ca_file(peers.influx_tls.ca_file()) {
    must("db_open postgres", test::db_open("pg", postgres_args(postgres.port())));
    must("db_open mariadb", test::db_open("my", mariadb_args(mariadb.port())));
    must("db_open redis", test::db_open("redis", redis_args(redis.port())));
    must("db_open influxdb", test::db_open("influx", influx_args(influx.port(), false)));
    must("db_open influxdb over https", test::db_open("influx-tls", influx_args(influx_tls.port(), true)));
    must("db_open clickhouse", test::db_open("ch", clickhouse_args(clickhouse.port())));
  }
  ~Session() {
    for (const char* id : {"pg", "my", "redis", "influx", "influx-tls", "ch"}) test::db_close(id);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Link postgres, mariadb, redis, influx, influx_tls, clickhouse;
  Psql psql;
  MariadbClient mariadb_client;
  RedisCli redis_cli;
  std::string ca_file;
};

Row timed(std::string call, std::string anchor, double goal, const Link& link, std::function<void()> ours,
          std::function<void()> theirs) {
  return {std::move(call), std::move(anchor), goal, over(link, std::move(ours)), over(link, std::move(theirs))};
}

// Our calls through the exports, each of which must succeed.
std::function<void()> query(const char* id, std::string text, bool read_only = false) {
  return [id, text = std::move(text), read_only] {
    must(text, test::db_query(id, text, 1000, "", read_only));
  };
}
std::function<void()> databases(const char* id) {
  return [id] { must("db_databases", test::db_databases(id)); };
}
std::function<void()> tables(const char* id) {
  return [id] { must("db_tables", test::db_tables(id)); };
}
std::function<void()> columns(const char* id, std::string schema, std::string table) {
  return [id, schema = std::move(schema), table = std::move(table)] {
    must("db_columns", test::db_columns(id, "", schema, table));
  };
}
std::function<void()> overview(const char* id, std::string schema, std::string table) {
  return [id, schema = std::move(schema), table = std::move(table)] {
    must("db_table_overview", test::db_table_overview(id, "", schema, table));
  };
}

// An anchor that sends `statements` one after another, each answered
// before the next.
template <class Client>
std::function<void()> one_by_one(Client& client, std::vector<std::string> statements) {
  return [&client, statements = std::move(statements)] {
    for (const auto& s : statements) client.run(s);
  };
}

std::vector<Row> postgres_rows(Session& s) {
  // psql sends a line at its semicolon; "\;" joins statements into one query.
  auto psql = [&s](std::vector<std::string> statements) {
    for (auto& statement : statements) statement += ";";
    return one_by_one(s.psql, std::move(statements));
  };
  std::vector<std::string> lists{kPgColumns};
  lists.insert(lists.end(), kPgOverviewLists.begin(), kPgOverviewLists.end());
  return {
      timed("PostgreSQL db_query `select 1`", "psql", kGoal, s.postgres, query("pg", "select 1"),
            psql({"select 1"})),
      timed("PostgreSQL db_query_read_only `select 1`", "psql BEGIN READ ONLY \\; select 1 \\; ROLLBACK", kGoal,
            s.postgres, query("pg", "select 1", true), psql({"BEGIN READ ONLY \\; select 1 \\; ROLLBACK"})),
      timed("PostgreSQL db_databases", "psql, the same statement", kGoal, s.postgres, databases("pg"),
            psql({statements::kPgDatabases})),
      timed("PostgreSQL db_tables", "psql, the same statement", kGoal, s.postgres, tables("pg"),
            psql({statements::kPgTables})),
      timed("PostgreSQL db_columns", "psql, the same statement", kGoal, s.postgres, columns("pg", "public", "items"),
            psql({kPgColumns})),
      timed("PostgreSQL db_table_overview", "psql, the same 4 statements", kGoal, s.postgres,
            overview("pg", "public", "items"), psql(lists)),
  };
}

std::vector<Row> mariadb_rows(Session& s) {
  std::vector<std::string> lists{kMySqlColumns};
  lists.insert(lists.end(), kMySqlOverviewLists.begin(), kMySqlOverviewLists.end());
  return {
      timed("MariaDB db_query `select 1`", "mariadb", kGoal, s.mariadb, query("my", "select 1"),
            one_by_one(s.mariadb_client, {"select 1"})),
      timed("MariaDB db_query_read_only `select 1`", "mariadb START TRANSACTION READ ONLY, ...", kReadOnlyGoal,
            s.mariadb, query("my", "select 1", true),
            one_by_one(s.mariadb_client, {"START TRANSACTION READ ONLY", "select 1", "ROLLBACK"})),
      timed("MariaDB db_databases", "mariadb, the same statement", kGoal, s.mariadb, databases("my"),
            one_by_one(s.mariadb_client, {statements::kMySqlDatabases})),
      timed("MariaDB db_tables", "mariadb, the same statement", kGoal, s.mariadb, tables("my"),
            one_by_one(s.mariadb_client, {kMySqlTables})),
      timed("MariaDB db_columns", "mariadb, the same statement", kGoal, s.mariadb, columns("my", "", "items"),
            one_by_one(s.mariadb_client, {kMySqlColumns})),
      timed("MariaDB db_table_overview", "mariadb, the same 4 statements", kGoal, s.mariadb,
            overview("my", "", "items"), one_by_one(s.mariadb_client, lists)),
  };
}

std::vector<Row> redis_rows(Session& s) {
  RedisCli& cli = s.redis_cli;
  // The key groups as ours lists them, SCAN by SCAN; redis-cli is on the
  // database already.
  auto scan = [&cli] {
    std::string cursor = "0";
    size_t seen = 0;
    do {
      const auto lines = cli.run("SCAN " + cursor + " COUNT " + std::to_string(kScanCount));
      if (lines.empty()) must("SCAN through redis-cli", 1, "it printed no cursor");
      cursor = lines.front();
      seen += lines.size() - 1;
    } while (cursor != "0" && seen < kScanEnough);
  };
  // What the key browser shows, one command at a time: the keys, then each
  // key's type, expiry and value summary.
  auto browse = [&cli] {
    for (const auto& key : cli.run("KEYS cart:*")) {
      const auto type = cli.run("TYPE " + key);
      cli.run("TTL " + key);
      if (const char* summary = summary_command(type.empty() ? "" : type.front()))
        cli.run(std::string(summary) + " " + key);
    }
  };
  return {
      timed("Redis db_query `GET k`", "redis-cli", kRedisCommandGoal, s.redis, query("redis", "GET k"),
            [&cli] { cli.run("GET k"); }),
      // redis-cli tells which databases hold keys in one command.
      timed("Redis db_databases", "redis-cli INFO keyspace", kRedisCommandGoal, s.redis, databases("redis"),
            [&cli] { cli.run("INFO keyspace"); }),
      timed("Redis db_tables (key groups)", "redis-cli, the same SCANs", kRedisGroupsGoal, s.redis, tables("redis"),
            scan),
      timed("Redis key browser `KEYS cart:*`, 16 keys", "redis-cli, one command at a time", kAheadGoal, s.redis,
            query("redis", "KEYS cart:*"), browse),
  };
}

// ---- the HTTP engines ----

// An HTTP engine's calls, each with the requests ours sends for it.
struct HttpCall {
  std::string call;
  std::function<void()> ours;
  std::vector<CurlRequest> requests;
};

std::vector<Row> http_rows(const std::string& engine, const Link& link, std::vector<std::string> curl_options,
                           std::vector<HttpCall> calls) {
  std::vector<Row> rows;
  for (auto& c : calls) {
    Side theirs = [requests = std::move(c.requests), curl_options] {
      const CurlCost cost = curl_kept_alive(requests, curl_options);
      return Sample{cost.ms, cost.connections};
    };
    rows.push_back({engine + " " + c.call, "curl, kept alive", kGoal, over(link, std::move(c.ours)),
                    std::move(theirs)});
  }
  return rows;
}

// InfluxDB's query API as ours asks it: GET /query?db=...&q=...
CurlRequest influx_request(const std::string& base, const std::string& database, const std::string& text) {
  return {{"-G", "--data-urlencode", "db=" + database, "--data-urlencode", "q=" + text}, base + "/query"};
}

std::vector<Row> influx_rows(const std::string& engine, const char* id, const Link& link, bool tls,
                             const std::string& ca_file) {
  const std::string base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(link.port());
  const std::string select = "SELECT * FROM cpu";
  const std::vector<CurlRequest> columns_requests{influx_request(base, "app", "SHOW TAG KEYS FROM \"cpu\""),
                                                  influx_request(base, "app", "SHOW FIELD KEYS FROM \"cpu\"")};
  return http_rows(engine, link, tls ? std::vector<std::string>{"--cacert", ca_file} : std::vector<std::string>{},
                   {
                       {"db_query `" + select + "`", query(id, select), {influx_request(base, "app", select)}},
                       {"db_query_read_only", query(id, select, true), {influx_request(base, "app", select)}},
                       {"db_databases", databases(id), {influx_request(base, "", "SHOW DATABASES")}},
                       {"db_tables", tables(id), {influx_request(base, "app", "SHOW MEASUREMENTS")}},
                       {"db_columns", columns(id, "", "cpu"), columns_requests},
                       {"db_table_overview", overview(id, "", "cpu"), columns_requests},
                   });
}

// ClickHouse's HTTP interface as ours asks it: the statement POSTed.
CurlRequest clickhouse_request(const std::string& base, const std::string& text, const std::string& settings = "") {
  return {{"-u", std::string(test::kDbUser) + ":" + test::kDbPassword, "--data-binary", text},
          base + "/?database=app&default_format=JSONCompact" + settings};
}

std::vector<Row> clickhouse_rows(const Link& link) {
  const std::string base = "http://127.0.0.1:" + std::to_string(link.port());
  const std::string select = "SELECT id, name, price FROM items ORDER BY id";
  // The catalogue listings are left out: Debian's ClickHouse has neither
  // total_rows in system.tables nor position in system.columns, which they
  // ask for, so the server refuses them.
  return http_rows("ClickHouse", link, {},
                   {
                       {"db_query `select ...`", query("ch", select), {clickhouse_request(base, select)}},
                       {"db_query_read_only",
                        query("ch", select, true),
                        {clickhouse_request(base, select, "&readonly=2")}},
                       {"db_databases", databases("ch"), {clickhouse_request(base, "SHOW DATABASES")}},
                   });
}

}  // namespace

void print_db_link_figures(const std::vector<int>& rtt_ms) {
  Peers peers;
  for (int rtt : rtt_ms) {
    Session session(peers, rtt);
    print_header(rtt);
    for (auto rows : {postgres_rows(session), mariadb_rows(session), redis_rows(session),
                      influx_rows("InfluxDB", "influx", session.influx, false, session.ca_file),
                      influx_rows("InfluxDB over HTTPS", "influx-tls", session.influx_tls, true, session.ca_file),
                      clickhouse_rows(session.clickhouse)}) {
      for (const Row& row : rows) print_row(row, rtt);
    }
  }
}

}  // namespace korvane::bench
