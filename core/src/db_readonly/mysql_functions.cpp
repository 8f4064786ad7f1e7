#include "db_readonly/mysql_functions.h"

namespace korvane::db_readonly {

std::optional<std::string> mysql_call_refusal(std::string_view, bool) { return std::nullopt; }
std::optional<std::string> mysql_name_refusal(std::string_view) { return std::nullopt; }

}  // namespace korvane::db_readonly
