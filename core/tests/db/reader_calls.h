// Whether the read-only gate's reader of a dialect sees the call a server
// made in a text: among the calls of its readings, or refused as a whole for
// a comment, where the reading stops.
#pragma once

#include <algorithm>
#include <string>

#include "db_readonly/guard.h"
#include "db_readonly/sql_gate.h"

namespace korvane::test {

inline bool reader_sees_call(db_readonly::DbDialect dialect, const std::string& text, const std::string& function) {
  auto calls = db_readonly::sql_calls(dialect, text);
  return std::find(calls.begin(), calls.end(), function) != calls.end() ||
         db_readonly::check_sql(dialect, text) == "comments are not allowed in read-only queries";
}

}  // namespace korvane::test
