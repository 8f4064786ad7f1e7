// SQLite's PRAGMA statements in read-only mode: those that only report
// something, without an argument or, for a table's pragmas, with a name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::db_readonly {

// Refusal for a PRAGMA statement (lowercased, string literals already
// reduced to ''), or nothing when it only reports.
std::optional<std::string> check_pragma(std::string_view text);

}  // namespace korvane::db_readonly
