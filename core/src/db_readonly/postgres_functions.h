// PostgreSQL functions of the extensions Debian ships with the server
// (contrib) that write, reach files or other servers, end sessions or
// leave state behind. The guard's own word and prefix lists hold most of
// them (dblink…, lo_…, pg_file_…, crosstab…); those that contrib adds
// beyond them are here, with the contrib names the word list holds.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::db_readonly {

// Refusal for the name `name` (lowercased, unquoted) wherever it stands;
// nothing when it is not one of those functions.
std::optional<std::string> postgres_name_refusal(std::string_view name);

// The names refused, sorted: those of the installed server's contrib and
// those only newer servers' contrib has.
std::span<const std::string_view> postgres_refused_names();
std::span<const std::string_view> postgres_newer_refused_names();

}  // namespace korvane::db_readonly
