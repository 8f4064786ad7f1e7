// The names a MySQL or MariaDB server itself reads before "(": its built-in
// functions and the words of its grammar. A call of any other bare name goes
// to a loadable function, which a plugin may have put there and which no
// read-only transaction or privilege holds back.
#pragma once

#include <span>
#include <string_view>

namespace korvane::db_readonly::mysql_names {

// The installed MariaDB's built-in functions (lowercase, sorted): those it
// resolves by name and those its grammar spells (SQL_FUNCTIONS), less the
// words of the grammar.
std::span<const std::string_view> installed_functions();

// Built-in functions that MySQL 8 and 9 and newer MariaDB servers document
// and the installed server lacks (lowercase, sorted).
std::span<const std::string_view> newer_functions();

// The words of the grammar (KEYWORDS, and MySQL's LATERAL and MEMBER OF),
// lowercase and sorted. Several take "(" as grammar (IN (…), VALUES (…),
// OVER (…), JSON_TABLE(…) COLUMNS (…)), and none names a loadable function
// that any plugin shipped with the server defines.
std::span<const std::string_view> grammar_words();

// Whether `name` (lowercase) is a built-in function or a word of the grammar.
bool is_server_name(std::string_view name);

}  // namespace korvane::db_readonly::mysql_names
