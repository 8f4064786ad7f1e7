// Result shaping through the exports with the fake GUI: a 1,000,000-row,
// 8-column PostgreSQL query against `psql -A -t -c` of the same query to
// /dev/null, and a 100,000-key Redis key browse (KEYS with each key's type,
// expiry and value) against `redis-cli --scan`, in the same run on the same
// servers. Prints the two ratios (their speed over ours: at least 0.5 and
// 1.0 are the aims).
//
// --rtt-ms LIST (such as 0,20,80) also times single calls over links of
// those round trips (db_link_figures.h): PostgreSQL's and MariaDB's query,
// read-only query and catalogue listings against psql and mariadb sending
// the same statements in one interactive session; Redis's command, database
// and key group listings and key browser against redis-cli in one session;
// InfluxDB (over HTTP and HTTPS) and ClickHouse against curl keeping its
// connection alive. Without the option the program runs as before; with it
// the loopback benchmarks above run only when 0 is among the round trips.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdlib>

#include "db/db_calls.h"
#include "db/servers.h"
#include "db_anchors.h"
#include "db_link_figures.h"
#include "link_delay.h"
#include "reference_client.h"

namespace {

using namespace korvane;

constexpr const char* kQuery =
    "SELECT g, g * 2, g::text || 'x', 'name ' || g, g % 2 = 0, g * 1.5::float8, date '2024-01-01' + g % 1000, "
    "md5(g::text) FROM generate_series(1, 1000000) g";
constexpr int kKeys = 100000;

struct Servers {
  test::PostgresServer postgres;
  test::RedisServer redis{false};
  Servers() {
    test::OpenArgs pg{.engine = "postgres", .port = postgres.port(), .database = "app", .user = test::kDbUser,
                      .password = test::kDbPassword};
    if (test::db_open("bench-pg", pg).kind != 0) std::abort();
    test::OpenArgs rd{.engine = "redis", .port = redis.port(), .password = test::kDbPassword};
    if (test::db_open("bench-redis", rd).kind != 0) std::abort();
    for (int first = 0; first < kKeys; first += 10000) {
      std::string mset = "MSET";
      for (int i = first; i < first + 10000; ++i) mset += " key:" + std::to_string(i) + " value" + std::to_string(i);
      if (test::db_query("bench-redis", mset).kind != 0) std::abort();
    }
  }
};

Servers& servers() {
  static Servers s;
  return s;
}

void BM_KorvanePostgresRows(benchmark::State& state) {
  servers();
  for (auto _ : state) {
    auto r = test::db_query("bench-pg", kQuery, -1);
    if (r.kind != 0 || r.truncated) state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(r.rows_json.data());
  }
}

void BM_PsqlRows(benchmark::State& state) {
  auto& s = servers();
  setenv("PGPASSWORD", test::kDbPassword, 1);
  const std::string psql = bench::psql_program();
  for (auto _ : state) {
    bench::run_quietly({psql, "-X", "-h", "127.0.0.1", "-p", std::to_string(s.postgres.port()), "-U", test::kDbUser,
                        "-d", "app", "-A", "-t", "-c", kQuery},
                       state);
  }
}

void BM_KorvaneRedisBrowse(benchmark::State& state) {
  servers();
  for (auto _ : state) {
    auto r = test::db_query("bench-redis", "KEYS *", kKeys);
    if (r.kind != 0 || r.truncated) state.SkipWithError(r.error.c_str());
    benchmark::DoNotOptimize(r.rows_json.data());
  }
}

void BM_RedisCliScan(benchmark::State& state) {
  auto& s = servers();
  for (auto _ : state) {
    bench::run_quietly({"/usr/bin/redis-cli", "-h", "127.0.0.1", "-p", std::to_string(s.redis.port()),
                        "--no-auth-warning", "-a", test::kDbPassword, "--scan"},
                       state);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bench::RoundTrips trips = bench::take_round_trips(argc, argv);
  if (trips.loopback()) {
    using Run = void (*)(benchmark::State&);
    for (auto [name, run] : {std::pair<const char*, Run>{"BM_KorvanePostgresRows", BM_KorvanePostgresRows},
                             {"BM_PsqlRows", BM_PsqlRows},
                             {"BM_KorvaneRedisBrowse", BM_KorvaneRedisBrowse},
                             {"BM_RedisCliScan", BM_RedisCliScan}})
      benchmark::RegisterBenchmark(name, run)->Unit(benchmark::kMillisecond)->MinTime(3.0);
  }
  benchmark::Initialize(&argc, argv);
  if (trips.loopback()) {
    bench::FiguresReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Speed is the inverse of time: theirs over ours.
    reporter.print_ratio("1,000,000 PostgreSQL rows, speed of ours / psql -A -t", reporter.times, "BM_PsqlRows",
                         "BM_KorvanePostgresRows");
    reporter.print_ratio("100,000-key Redis browse, speed of ours / redis-cli --scan", reporter.times,
                         "BM_RedisCliScan", "BM_KorvaneRedisBrowse");
    test::db_close("bench-pg");
    test::db_close("bench-redis");
  }
  if (trips.asked) {
    // An anchor that ends makes its pipe fail a write, which is reported,
    // rather than ending this program.
    signal(SIGPIPE, SIG_IGN);
    bench::print_db_link_figures(trips.ms);
  }
  benchmark::Shutdown();
  return 0;
}
