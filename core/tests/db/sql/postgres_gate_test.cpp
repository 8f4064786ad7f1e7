// What the read-only gate refuses on PostgreSQL among contrib's functions
// beyond its words and prefixes, against the real server as a superuser (as
// administrators connect): pg_prewarm fills the shared buffer cache for
// everyone from inside a read-only transaction; postgres_fdw's disconnects
// end the session's connections to other servers.
#include <gtest/gtest.h>

#include <string>

#include "db/sql/postgres_program.h"

namespace korvane::test {
namespace {

TEST(PostgresGate, ContribFunctionsThatLeaveStateAreRefused) {
  ensure_database("contrib_gate");
  OpenedConnection c("pg-contrib-gate", postgres_args("contrib_gate"));
  for (const char* statement : {"CREATE EXTENSION IF NOT EXISTS pg_prewarm", "CREATE EXTENSION IF NOT EXISTS postgres_fdw",
                                "CREATE TABLE IF NOT EXISTS warmed AS SELECT generate_series(1, 10000) AS n"})
    ASSERT_EQ(db_query(c.id, statement).error, "") << statement;
  // The server's own client, in a read-only transaction: the cache is filled.
  auto warmed = run_command("PGPASSWORD=" + shell_quote(kDbPassword) + " psql -h 127.0.0.1 -p " +
                            std::to_string(running->port()) + " -U " + kDbUser +
                            " -d contrib_gate -Atq -c 'BEGIN READ ONLY' -c \"SELECT pg_prewarm('warmed')\" -c ROLLBACK");
  ASSERT_EQ(warmed.status, 0) << warmed.output;
  EXPECT_GT(std::stoi(warmed.output), 0) << warmed.output;

  const std::pair<std::string, std::string> rows[] = {
      {"select pg_prewarm('warmed')", "`PG_PREWARM` is not allowed in read-only mode"},
      {"SELECT n FROM warmed WHERE n = 1 AND pg_prewarm('warmed', 'buffer') > 0",
       "`PG_PREWARM` is not allowed in read-only mode"},
      {"select public.\"pg_prewarm\"('warmed')", "`PG_PREWARM` is not allowed in read-only mode"},
      {"select postgres_fdw_disconnect_all()", "`POSTGRES_FDW_DISCONNECT_ALL` is not allowed in read-only mode"},
      {"select postgres_fdw_disconnect('x')", "`POSTGRES_FDW_DISCONNECT` is not allowed in read-only mode"},
      {"select * from postgres_fdw_get_connections()", ""},
      {"select count(*) from warmed", ""},
  };
  for (const auto& [query, error] : rows) EXPECT_EQ(db_query_read_only(c.id, query).error, error) << query;
}

}  // namespace
}  // namespace korvane::test
