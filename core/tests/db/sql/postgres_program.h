// What the PostgreSQL test program's sources share: its one server and the
// connection settings of its superuser account.
#pragma once

#include <memory>
#include <string>

#include "db/db_calls.h"
#include "db/servers.h"

namespace korvane::test {

extern std::unique_ptr<PostgresServer> running;

inline OpenArgs postgres_args(const std::string& database = "app") {
  OpenArgs a;
  a.engine = "postgres";
  a.port = running->port();
  a.database = database;
  a.user = kDbUser;
  a.password = kDbPassword;
  return a;
}

// Creates the database `name` unless it is there.
inline void ensure_database(const std::string& name) {
  OpenedConnection admin("pg-ensure-database", postgres_args());
  if (db_query(admin.id, "SELECT 1 FROM pg_database WHERE datname = '" + name + "'").rows_json == "[]") {
    EXPECT_EQ(db_query(admin.id, "CREATE DATABASE " + name).error, "");
  }
}

}  // namespace korvane::test
