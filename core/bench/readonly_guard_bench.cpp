// The read-only SQL gate on a 10 MiB reading statement in each dialect: one
// long select of many names, strings, numbers, operators and calls that the
// gate passes, so that it reads the whole text. The time must grow with the
// text alone (bytes per second stays flat as the text grows).
#include <benchmark/benchmark.h>

#include <string>

#include "db_readonly/guard.h"

namespace {

using korvane::db_readonly::DbDialect;

constexpr size_t kTenMiB = 10u << 20;

// A select list of `bytes` or a little more: columns, qualified names, calls,
// strings, numbers and operators, in the words every dialect reads.
std::string reading_text(DbDialect dialect, size_t bytes) {
  std::string text = "select ";
  for (size_t i = 0; text.size() < bytes; ++i) {
    std::string n = std::to_string(i);
    text += "t.col_" + n + " + 12.5 * abs(price_" + n + ") - 3, lower(name_" + n + ") = 'text " + n +
            " of a row', ";
  }
  text += "1 as last_one from t";
  if (dialect == DbDialect::Influx) text += " where time > 0";
  return text;
}

void BM_CheckSql(benchmark::State& state, DbDialect dialect) {
  const std::string text = reading_text(dialect, kTenMiB);
  if (auto refused = korvane::db_readonly::check_sql(dialect, text)) {
    state.SkipWithError(refused->c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(korvane::db_readonly::check_sql(dialect, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(BM_CheckSql, postgres, DbDialect::Postgres)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckSql, mysql, DbDialect::MySql)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckSql, sqlite, DbDialect::Sqlite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckSql, d1, DbDialect::D1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckSql, mssql, DbDialect::Mssql)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckSql, clickhouse, DbDialect::ClickHouse)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckSql, cassandra, DbDialect::Cassandra)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckSql, influx, DbDialect::Influx)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
