// The functions a read-only MySQL or MariaDB query may call. The server's
// own built-in functions that only read pass; so does a stored function
// named with its database (db.f(…)), which runs inside the read-only
// transaction. Anything else called by a bare name may be a loadable
// function of a plugin, which no transaction or privilege holds back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::db_readonly {

// Refusal for a call of `name` (lowercased, unquoted) followed by "(";
// `qualified` when a database name and "." stand before it. Nothing when the
// call may run, or when `name` is a word of the grammar that takes "(" (IN,
// VALUES, OVER, …) rather than a function. The built-in functions that reach
// a file or leave state behind are refused also after a name and ".", as
// MariaDB calls its built-in functions after its modes' schemas
// (mariadb_schema.uuid_short()).
std::optional<std::string> mysql_call_refusal(std::string_view name, bool qualified);

// Refusal for a name (lowercased, unquoted) that changes the server when it
// is read, wherever it stands (INFORMATION_SCHEMA's *_RESET tables).
std::optional<std::string> mysql_name_refusal(std::string_view name);

}  // namespace korvane::db_readonly
