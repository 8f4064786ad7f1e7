#include "db_readonly/clickhouse_settings.h"

namespace korvane::db_readonly {

std::optional<std::string> clickhouse_setting_refusal(std::string_view) { return std::nullopt; }
std::optional<std::string> clickhouse_call_refusal(std::string_view, size_t) { return std::nullopt; }

}  // namespace korvane::db_readonly
