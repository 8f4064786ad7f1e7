#include "db_readonly/sqlite_pragma.h"

#include <algorithm>
#include <array>
#include <vector>

#include "db_readonly/gate_text.h"

namespace korvane::db_readonly {

namespace {

using namespace std::string_view_literals;

constexpr std::array kSqliteReportingPragmas{
    "table_info"sv,     "table_xinfo"sv,   "index_list"sv,       "index_info"sv,     "index_xinfo"sv,
    "foreign_key_list"sv, "foreign_key_check"sv, "integrity_check"sv, "quick_check"sv, "user_version"sv,
    "schema_version"sv, "application_id"sv, "journal_mode"sv,    "page_size"sv,      "page_count"sv,
    "freelist_count"sv, "encoding"sv,      "foreign_keys"sv,     "table_list"sv,     "database_list"sv,
    "collation_list"sv, "function_list"sv, "module_list"sv,      "pragma_list"sv,    "compile_options"sv,
    "data_version"sv,   "auto_vacuum"sv,   "cache_size"sv,       "busy_timeout"sv,   "synchronous"sv,
    "max_page_count"sv, "temp_store"sv,    "secure_delete"sv,    "mmap_size"sv,      "query_only"sv,
    "recursive_triggers"sv, "cell_size_check"sv, "wal_autocheckpoint"sv};
constexpr std::array kSqliteTablePragmas{"table_info"sv,       "table_xinfo"sv,       "index_list"sv,
                                         "index_info"sv,       "index_xinfo"sv,       "foreign_key_list"sv,
                                         "foreign_key_check"sv, "integrity_check"sv, "quick_check"sv};

constexpr const char* kReportingPragmasOnly = "only pragmas that report something are allowed in read-only mode";

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// One dot-separated part of the name: it must be non-empty, with identifier bytes or double quotes
// only. So "main"."table_info" passes, while "main..x" or ".x" leaves an empty part and is
// refused.
bool valid_pragma_name_part(std::string_view part) {
  if (part.empty()) return false;
  return std::all_of(part.begin(), part.end(),
                     [](char c) { return is_identifier_byte(static_cast<uint8_t>(c)) || c == '"'; });
}


}  // namespace

std::optional<std::string> check_pragma(std::string_view text) {
  std::string_view rest = trim(trim_start(text).substr(6));
  // Any '=' is the assignment form that changes a setting. String literals are already reduced to
  // '', so an '=' inside one cannot reach here.
  if (rest.find('=') != std::string_view::npos) return kReportingPragmasOnly;
  std::string_view name = rest;
  std::optional<std::string_view> argument;
  // "table_info( users )" gives name "table_info" and argument "users". Text must end with ')', so
  // "table_info(t) x" is refused.
  if (size_t open = rest.find('('); open != std::string_view::npos) {
    name = trim(rest.substr(0, open));
    std::string_view after = trim_end(rest.substr(open + 1));
    if (after.empty() || after.back() != ')') return kReportingPragmasOnly;
    argument = trim(after.substr(0, after.size() - 1));
  }
  // Splits at every dot. "main.table_info" gives two parts and "a.b.c" gives three, which is
  // refused. A trailing dot leaves an empty part, which valid_pragma_name_part refuses.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    parts.push_back(trim(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 2) return kReportingPragmasOnly;
  for (auto part : parts)
    if (!valid_pragma_name_part(part)) return kReportingPragmasOnly;
  std::string_view pragma = parts.back();
  if (!argument) {
    if (!listed(kSqliteReportingPragmas, pragma)) return kReportingPragmasOnly;
    return std::nullopt;
  }
  if (!listed(kSqliteTablePragmas, pragma)) return kReportingPragmasOnly;
  // Any other byte, such as a parenthesis, comma, semicolon or operator, refuses the statement. An
  // empty argument, as in "table_info()", passes this loop.
  for (char c : *argument) {
    auto b = static_cast<uint8_t>(c);
    if (!(is_identifier_byte(b) || c == ' ' || c == '"' || c == '\'' || c == '.')) return kReportingPragmasOnly;
  }
  return std::nullopt;
}

}  // namespace korvane::db_readonly
