// The read-only gate's PostgreSQL reader held to the server's own reading:
// for each hard text, the server's plan (EXPLAIN VERBOSE) names the
// functions it calls, and the reader must see each such call; and the texts
// that a hostile user sent through the gate, with their effects read back.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/db_calls.h"
#include "db/reader_calls.h"
#include "db/servers.h"
#include "db/sql/postgres_program.h"
#include "support/temp_dir.h"

namespace korvane::test {
namespace {

// A session of the server's own client library, for what the exports do
// not offer (a session setting before the statement).
class Session {
 public:
  Session() {
    std::string info = "host=127.0.0.1 port=" + std::to_string(running->port()) +
                       " dbname=app user=" + kDbUser + " password='" + kDbPassword + "'";
    conn_.reset(PQconnectdb(info.c_str()));
    EXPECT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
    // The server warns about backslashes in strings; the plans are what count.
    PQsetNoticeProcessor(conn_.get(), [](void*, const char*) {}, nullptr);
  }
  // The rows of a statement's first column joined by newlines, or nothing
  // when the server refused it.
  std::optional<std::string> run(const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn_.get(), sql.c_str()), PQclear);
    auto status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) return std::nullopt;
    std::string out;
    for (int row = 0; row < PQntuples(result.get()); ++row) out += std::string(PQgetvalue(result.get(), row, 0)) + "\n";
    return out;
  }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_{nullptr, PQfinish};
};

TEST(PostgresReading, TheReaderSeesEveryCallThePlanNames) {
  Session session;
  ASSERT_TRUE(session.run("CREATE TABLE kv_probe (x int)"));
  // PL/pgSQL and volatile: the plan keeps the call instead of inlining or
  // folding it.
  ASSERT_TRUE(session.run("CREATE FUNCTION kvprobe(int) RETURNS int LANGUAGE plpgsql VOLATILE AS "
                          "'BEGIN RETURN $1; END'"));
  const std::string texts[] = {
      "select @kvprobe(x) from kv_probe",
      "select 1#kvprobe(x) from kv_probe",
      "select 1 #kvprobe(x)from kv_probe",
      "select |/kvprobe(x) from kv_probe",
      "select x!=kvprobe(x), x<>kvprobe(x) from kv_probe",
      "select 1::int-kvprobe(x), -kvprobe(x) from kv_probe",
      "select x::text||kvprobe(x) from kv_probe",
      "select \"kvprobe\"(x) from kv_probe",
      "select public.\"kvprobe\" (x) from kv_probe",
      "select kvprobe\n(x) from kv_probe",
      "select 1.5e3+kvprobe(x), .5+kvprobe(x) from kv_probe",
      "select b'1'::int+kvprobe(x), x'f'::int+kvprobe(x) from kv_probe",
      "select 'it''s', kvprobe(x) from kv_probe",
      "select n'a', kvprobe(x) from kv_probe",
      "select e'\\'', kvprobe(x) from kv_probe",
      "select e'\\\\', kvprobe(x) from kv_probe",
      // standard_conforming_strings on: the backslash ends nothing
      "select 'a\\', kvprobe(x), '\\' from kv_probe",
      // off: it escapes the quote
      "select 'a\\'', kvprobe(x) from kv_probe",
      "select $q$ ' $q$, kvprobe(x) from kv_probe",
      "select $$a$$||kvprobe(x) from kv_probe",
      "select $_1$$$_1$, kvprobe(x) from kv_probe",
      "select 'a'\n'b', kvprobe(x) from kv_probe",
      "select 'a' -- x\n'b', kvprobe(x) from kv_probe",
      "select x as \"a\"\"b\", kvprobe(x) from kv_probe",
      "select x as a$b, kvprobe(x) from kv_probe",
      "select array[kvprobe(x)] from kv_probe",
      "select x from kv_probe where kvprobe(x) > 0",
      "select x from kv_probe order by kvprobe(x)",
      "select * from kvprobe(1)",
      "select (kvprobe(x)), kvprobe(x)::text from kv_probe",
  };
  for (const auto& text : texts) {
    bool read = false;
    for (const char* strings : {"on", "off"}) {
      ASSERT_TRUE(session.run(std::string("SET standard_conforming_strings = ") + strings));
      auto plan = session.run("EXPLAIN (VERBOSE) " + text);
      if (!plan) continue;
      read = true;
      if (plan->find("kvprobe(") != std::string::npos) {
        EXPECT_TRUE(reader_sees_call(db_readonly::DbDialect::Postgres, text, "kvprobe"))
            << text << "\nstandard_conforming_strings " << strings << ":\n"
            << *plan;
      }
    }
    EXPECT_TRUE(read) << "the server read no plan of: " << text;
  }
}

// A function called after an operator character: through the read-only gate
// each is refused naming the function, and nothing happened on the server.
// Without the gate the same texts do what they say.
TEST(PostgresReading, FunctionsAfterOperatorsAreRefused) {
  OpenedConnection c("pg-operators", postgres_args()), victim("pg-operators-victim", postgres_args());
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  auto object = db_query(c.id, "SELECT lo_from_bytea(0, 'secret')::int8");
  ASSERT_EQ(object.kind, 0) << object.error;
  const std::string target = (dir.path() / "out").string();
  const std::string secret = (dir.path() / "secret").string();
  ASSERT_EQ(db_query(c.id, "COPY (SELECT 'hidden words') TO '" + secret + "'").error, "");
  const std::string victim_pid = db_query(victim.id, "SELECT pg_backend_pid()").rows_json;
  const std::string pid = victim_pid.substr(3, victim_pid.size() - 6);

  const std::string export_text = "select @lo_export(oid, '" + target + "') from pg_largeobject_metadata";
  const std::pair<std::string, std::string> rows[] = {
      {export_text, "`lo_…` is not allowed in read-only mode"},
      {"select @pg_read_file('" + secret + "')::int", "`pg_read_…` is not allowed in read-only mode"},
      {"select 1#pg_terminate_backend(pid)::int from pg_stat_activity where pid = " + pid,
       "`pg_terminate…` is not allowed in read-only mode"},
      {"select #pg_cancel_backend(" + pid + ")::int", "`pg_cancel…` is not allowed in read-only mode"},
      {"select 1 @ \"pg_sleep\"(0)", "`pg_sleep…` is not allowed in read-only mode"},
  };
  for (const auto& [text, refusal] : rows) EXPECT_EQ(db_query_read_only(c.id, text).error, refusal) << text;
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(db_query(victim.id, "SELECT pg_backend_pid()").rows_json, victim_pid);

  // The texts run as the server reads them, outside read-only mode.
  EXPECT_EQ(db_query(c.id, export_text).error, "");
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_NE(db_query(c.id, "select @pg_read_file('" + secret + "')::int").error.find("hidden words"),
            std::string::npos);
}

}  // namespace
}  // namespace korvane::test
