// The settings a database connection is opened with, exactly as the GUI
// passed them (nothing is trimmed).
#pragma once

#include <cstdint>
#include <string>

namespace korvane::db {

struct ConnectionSettings {
  std::string engine;
  std::string host;
  uint16_t port = 0;
  std::string database;
  std::string user;
  std::string password;
  // "disable", "require", anything else: TLS when the server offers it.
  std::string ssl_mode;
};

}  // namespace korvane::db
