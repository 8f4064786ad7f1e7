// The SQL gate's readings of a text, for the tests that hold each dialect's
// reader to its installed server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db_readonly/guard.h"

namespace korvane::db_readonly {

// The names (lowercased, unquoted) of the functions that `query` calls, as
// every reading the gate makes of it sees them, in text order, reading after
// reading; a reading that stops early gives the calls before its stop.
std::vector<std::string> sql_calls(DbDialect dialect, std::string_view query);

}  // namespace korvane::db_readonly
