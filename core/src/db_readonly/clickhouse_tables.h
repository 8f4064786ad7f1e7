// ClickHouse functions that reach past the server in read-only queries.
// The server's read-only setting that still lets a user read (readonly=2)
// allows every table function, and many of them reach past the server:
// they fetch URLs, query other servers, read or run files. Only those that
// read nothing but the server's own data may appear where a query names its
// tables; and a call of one known to reach past it is refused wherever it
// stands, as is the ordinary function that reads a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::db_readonly {

struct OutsideFunction {
  std::string name;  // as the query names it
  bool table;        // named where the query names its tables
};

// The first function of `text` (lowercased, comments already refused) that
// reaches past the server's own data: where tables are named, a table
// function that is not one of the server's own; anywhere, a call of a table
// function known to reach past it, or of the function that reads a file;
// nothing when there is none.
std::optional<OutsideFunction> outside_function(std::string_view text);

}  // namespace korvane::db_readonly
