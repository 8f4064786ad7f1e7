// PostgreSQL functions of the extensions Debian ships with the server
// (contrib) that write, reach files or other servers, end sessions or
// leave state behind, beyond the guard's own word and prefix lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::db_readonly {

// Refusal for the name `name` (lowercased, unquoted) wherever it stands;
// nothing when it is not one of those functions.
std::optional<std::string> postgres_name_refusal(std::string_view name);

}  // namespace korvane::db_readonly
