// ClickHouse table functions in read-only queries. The server's read-only
// setting that still lets a user read (readonly=2) allows every table
// function, and many of them reach past the server: they fetch URLs, query
// other servers, read or run files. Only those that read nothing but the
// server's own data may appear where a query names its tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::db_readonly {

// The first table function of `text` (lowercased, comments already refused)
// that is not one of the server's own, as it names it; nothing when every
// table is a table of the server or one of its own table functions.
std::optional<std::string> outside_table_function(std::string_view text);

}  // namespace korvane::db_readonly
