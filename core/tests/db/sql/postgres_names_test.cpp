// The contrib functions the read-only gate refuses on PostgreSQL, held to
// the installed server: every extension it offers was swept, every name the
// list refuses is one of their functions (none of the newer servers' is),
// and the families the gate's prefixes refuse are refused whole.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "db/sql/postgres_program.h"
#include "db_readonly/guard.h"
#include "db_readonly/postgres_functions.h"

namespace korvane::test {
namespace {

// The extensions whose functions were read for what they do; a server that
// offers another one needs that done for it too.
const std::set<std::string> kSwept{
    "adminpack",      "amcheck",       "autoinc",          "bloom",          "btree_gin",       "btree_gist",
    "citext",         "cube",          "dblink",           "dict_int",       "dict_xsyn",       "earthdistance",
    "file_fdw",       "fuzzystrmatch", "hstore",           "insert_username", "intagg",         "intarray",
    "isn",            "lo",            "ltree",            "moddatetime",    "old_snapshot",    "pageinspect",
    "pg_buffercache", "pg_freespacemap", "pg_prewarm",     "pg_stat_statements", "pg_surgery",  "pg_trgm",
    "pg_visibility",  "pg_walinspect", "pgcrypto",         "pgrowlocks",     "pgstattuple",     "plpgsql",
    "postgres_fdw",   "refint",        "seg",              "sslinfo",        "tablefunc",       "tcn",
    "tsm_system_rows", "tsm_system_time", "unaccent",      "uuid-ossp",      "xml2"};

TEST(PostgresNames, ContribFunctionsAreSweptAndTheListHoldsTheirNames) {
  ensure_database("contrib_sweep");
  OpenedConnection c("pg-contrib", postgres_args("contrib_sweep"));
  for (const std::string& extension : first_cells(c.id, "SELECT name FROM pg_available_extensions ORDER BY name")) {
    EXPECT_TRUE(kSwept.contains(extension)) << extension << " was not swept";
    EXPECT_EQ(db_query(c.id, "CREATE EXTENSION IF NOT EXISTS \"" + extension + "\" CASCADE").error, "") << extension;
  }
  const std::string functions_of =
      "SELECT DISTINCT p.proname FROM pg_proc p JOIN pg_depend d ON d.classid = 'pg_proc'::regclass "
      "AND d.objid = p.oid AND d.deptype = 'e' JOIN pg_extension e ON e.oid = d.refobjid";
  auto contrib = first_cells(c.id, functions_of);
  std::set<std::string> names(contrib.begin(), contrib.end());
  ASSERT_GT(names.size(), 500u);
  for (std::string_view name : db_readonly::postgres_refused_names())
    EXPECT_TRUE(names.contains(std::string(name))) << name << " is no contrib function of the installed server";
  for (std::string_view name : db_readonly::postgres_newer_refused_names())
    EXPECT_FALSE(names.contains(std::string(name))) << name << " is the installed server's: list it so";
  // Writing server files, reaching other servers, large objects, and the
  // crosstab functions that run SQL text: the gate's prefixes.
  for (const std::string& name :
       first_cells(c.id, functions_of + " WHERE e.extname IN ('adminpack', 'dblink', 'lo') OR p.proname LIKE 'crosstab%'"))
    EXPECT_TRUE(db_readonly::check_sql(db_readonly::DbDialect::Postgres, "select " + name + "()")) << name;
}

}  // namespace
}  // namespace korvane::test
