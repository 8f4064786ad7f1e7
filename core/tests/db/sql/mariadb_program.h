// What the MariaDB test program's sources share: its one server and the
// connection settings of its administrator account.
#pragma once

#include <memory>
#include <string>

#include "db/db_calls.h"
#include "db/servers.h"

namespace korvane::test {

extern std::unique_ptr<MariadbServer> running;

inline OpenArgs mariadb_args(const std::string& database = "app") {
  OpenArgs a;
  a.engine = "mysql";
  a.port = running->port();
  a.database = database;
  a.user = kDbUser;
  a.password = kDbPassword;
  return a;
}

}  // namespace korvane::test
