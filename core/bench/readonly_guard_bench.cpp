// The read-only SQL gate on a 10 MiB reading statement in each dialect, and
// on 40 MiB: one long select of many names, strings, numbers, operators and
// calls that the gate passes, so that it reads the whole text. The time must
// grow with the text alone: four times the text, about four times the time,
// plus the page faults of the gate's working copies, which past 32 MiB the
// C library maps afresh for every call instead of reusing.
#include <benchmark/benchmark.h>

#include <string>

#include "db_readonly/guard.h"

namespace {

using korvane::db_readonly::DbDialect;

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
  const std::string text = reading_text(dialect, static_cast<size_t>(state.range(0)) << 20);
  if (auto refused = korvane::db_readonly::check_sql(dialect, text)) {
    state.SkipWithError(refused->c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(korvane::db_readonly::check_sql(dialect, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(BM_CheckSql, postgres, DbDialect::Postgres)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckSql, mysql, DbDialect::MySql)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckSql, sqlite, DbDialect::Sqlite)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckSql, d1, DbDialect::D1)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckSql, mssql, DbDialect::Mssql)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckSql, clickhouse, DbDialect::ClickHouse)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckSql, cassandra, DbDialect::Cassandra)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckSql, influx, DbDialect::Influx)->Arg(10)->Arg(40)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
