#include "db_readonly/postgres_functions.h"

namespace korvane::db_readonly {

std::optional<std::string> postgres_name_refusal(std::string_view) { return std::nullopt; }

}  // namespace korvane::db_readonly
