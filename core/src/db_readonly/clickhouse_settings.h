// ClickHouse settings a read-only query may give in its SETTINGS clause:
// only those that limit or shape a read. Others change what the server
// does on the query's behalf (compile writes and builds code, for one).
// And the ordinary functions that reach past the server in some of their
// forms.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::db_readonly {

// Refusal for the setting `name` (lowercased) in a query's SETTINGS clause;
// nothing when it may be given.
std::optional<std::string> clickhouse_setting_refusal(std::string_view name);

// Refusal for a call of the function `name` (lowercased) with
// `argument_count` arguments at its top level, for the functions that
// connect to another host in some of their forms (hasColumnInTable with a
// host) or read a file of the server; nothing otherwise.
std::optional<std::string> clickhouse_call_refusal(std::string_view name, size_t argument_count);

// The settings that pass, sorted: those of the installed server and those
// that only newer servers know.
std::span<const std::string_view> clickhouse_read_settings();
std::span<const std::string_view> clickhouse_newer_read_settings();

}  // namespace korvane::db_readonly
