// What the ClickHouse test program's sources share: its one server and the
// connection settings of an account.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "db/db_calls.h"
#include "db/servers.h"

namespace korvane::test {

extern std::unique_ptr<ClickHouseServer> running;

inline OpenArgs clickhouse_args(uint16_t port, const std::string& database = "default",
                                const std::string& user = kDbUser) {
  OpenArgs a;
  a.engine = "clickhouse";
  a.port = port;
  a.database = database;
  a.user = user;
  a.password = kDbPassword;
  return a;
}

}  // namespace korvane::test
