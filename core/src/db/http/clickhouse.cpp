/*
 * Talks to ClickHouse over HTTP: each statement is POSTed as the body, with the database and the
 * JSONCompact default format in the URL, and the reply is a JSON object whose "meta" names the
 * columns and whose "data" holds the rows as arrays. query adds readonly=2 for read-only calls and
 * drops it only when the account itself cannot take that setting. open proves the endpoint with
 * SELECT 1, run fills a ResultTable from meta and data, and the catalogue listings query system
 * tables, with names written in as escaped literals and cells read as text.
 */
#include "db/http/clickhouse.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/decimal.h"
#include "text_helpers.h"
#include "unicode_text.h"

namespace korvane::db::clickhouse {

namespace {

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The output format a statement names in its own FORMAT clause (the last
// "FORMAT name" in it), or nothing.
std::optional<std::string> own_format(std::string_view text) {
  // Scans from the end so the last FORMAT wins; the word needs whitespace after it and no name
  // byte before, so "formats" or "myformat x" do not match; "SELECT 1 FORMAT CSV" yields "CSV".
  for (size_t p = text.size(); p-- > 0;) {
    size_t end = p + 6;
    if (end >= text.size() || !is_ascii_space(text[end]) || (p > 0 && is_name_byte(text[p - 1]))) continue;
    if (!ascii_iequals(text.substr(p, 6), "format")) continue;
    size_t name = end;
    while (name < text.size() && is_ascii_space(text[name])) ++name;
    size_t name_end = name;
    while (name_end < text.size() && is_name_byte(text[name_end])) ++name_end;
    // Whitespace with no name after it is not a clause, and the scan goes on toward the start.
    if (name_end > name) return std::string(text.substr(name, name_end - name));
  }
  return std::nullopt;
}

// One statement; `settings` is appended to the URL's query as it stands.
boost::asio::awaitable<Result<std::optional<Json>>> request(const Handle& handle, const std::string& text,
                                                            const std::string& database, std::string_view settings) {
  // default_format only applies to statements without a FORMAT clause of their own.
  HttpRequest http{.method = "POST",
                   .url = handle.http.base_url + "/?database=" + percent_encode_component(database) +
                          "&default_format=JSONCompact" + std::string(settings),
                   .body = text,
                   .basic_auth = std::pair(handle.http.user, handle.http.password)};
  auto reply = co_await send_request(handle.http.client, std::move(http));
  if (!reply) co_return Err{std::move(reply.error())};
  if (!is_success(reply->status)) {
    if (reply->body.empty()) co_return Err{std::string("query failed")};
    co_return Err{first_line(reply->body)};
  }
  // Statements that return nothing (an INSERT or CREATE) answer with an empty body, which becomes
  // an absent document rather than a parse error.
  if (trim_unicode_space(reply->body).empty()) co_return std::optional<Json>();
  auto document = parse_json_reply(reply->body);
  if (!document) {
    // The statement's own FORMAT clause wins over the one the request asks
    // for, and its reply is then no table to show.
    if (auto format = own_format(text))
      co_return Err{fmt::format("the query asks for its own output format (FORMAT {}), which cannot be shown as a "
                                "table: leave the FORMAT clause out",
                                *format)};
    co_return Err{std::move(document.error())};
  }
  co_return std::optional<Json>(std::move(*document));
}

// readonly=2 lets the statement read and change settings but not write data.
constexpr std::string_view kReadOnly = "&readonly=2";

// A cell of a catalogue row as text: strings, numbers and booleans; anything
// else (null, arrays, objects, a missing cell) is the empty text.
std::string json_text(const Json& row, size_t index) {
  if (!row.is_array() || index >= row.size()) return "";
  const Json& cell = row[index];
  if (cell.is_string()) return cell.get<std::string>();
  // A number may come as a JSON string or a JSON number; either way the same digits come out, so
  // parse_i64 reads both.
  if (cell.is_number() || cell.is_boolean()) return compact_json(cell);
  return "";
}

// The rows of a reply's "data" array (none for a blank reply).
const Json* data_rows(const std::optional<Json>& document) {
  if (!document || !document->is_object()) return nullptr;
  auto data = document->find("data");
  return data != document->end() && data->is_array() ? &*data : nullptr;
}

std::string string_or_empty(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto value = object.find(key);
  return value != object.end() && value->is_string() ? value->get<std::string>() : "";
}

}  // namespace

bool is_readonly_setting_refused(std::string_view error) {
  // Servers before 19 word it "Code: 164, e.displayText() = DB::Exception:
  // Cannot override setting (readonly) in readonly mode".
  bool code = error.find("Code: 164.") != std::string_view::npos || error.find("Code: 164,") != std::string_view::npos;
  // Both the code and one of the two wordings are required, so another code-164 error is not taken
  // for this refusal.
  return code && (error.find("Cannot modify 'readonly'") != std::string_view::npos ||
                  error.find("Cannot override setting (readonly) in readonly mode") != std::string_view::npos);
}

boost::asio::awaitable<Result<std::optional<Json>>> query(const Handle& handle, std::string text,
                                                          std::string database, bool read_only) {
  if (!read_only) co_return co_await request(handle, text, database, "");
  // Refused once, the same setting is tried on "SELECT 1": if that succeeds, the refusal came from
  // the statement itself and its error is returned; if that is refused too, the account is already
  // read-only and the statement goes without the setting.
  auto guarded = co_await request(handle, text, database, kReadOnly);
  if (guarded || !is_readonly_setting_refused(guarded.error())) co_return guarded;
  // Only when even "SELECT 1" may not carry the setting is the account
  // itself read-only, and the query safe to send without it.
  auto probe = co_await request(handle, "SELECT 1", database, kReadOnly);
  if (probe || !is_readonly_setting_refused(probe.error())) co_return guarded;
  co_return co_await request(handle, text, database, "");
}

// Backslashes and quotes get a backslash before them: it's becomes 'it\'s'.
std::string literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\') out += '\\';
    if (c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

boost::asio::awaitable<Result<std::shared_ptr<Handle>>> open(const ConnectionSettings& s) {
  auto endpoint = http_endpoint(s, true);
  if (!endpoint) co_return Err{std::move(endpoint.error())};
  auto handle = std::make_shared<Handle>(Handle{std::move(*endpoint), s.database});
  auto probe = co_await query(*handle, "SELECT 1", s.database, false);
  if (!probe) co_return Err{std::move(probe.error())};
  co_return handle;
}

boost::asio::awaitable<Result<DbQueryResult>> run(const Handle& handle, std::string database, std::string text,
                                                  uint32_t max_rows, bool read_only, Clock::time_point start) {
  auto document = co_await query(handle, std::move(text), std::move(database), read_only);
  if (!document) co_return Err{std::move(document.error())};
  ResultTable table(max_rows);
  // A blank reply gives a table with no columns and no rows.
  if (!*document) co_return std::move(table).finish(start);
  std::vector<std::string> names, types;
  // A meta entry without a string name or type contributes an empty text, keeping names and types
  // the same length.
  if (auto meta = (*document)->find("meta"); (*document)->is_object() && meta != (*document)->end() && meta->is_array()) {
    for (const auto& column : *meta) {
      names.push_back(string_or_empty(column, "name"));
      types.push_back(string_or_empty(column, "type"));
    }
  }
  table.set_columns(std::move(names), std::move(types));
  if (const Json* rows = data_rows(*document)) table.add_json_rows(*rows);
  co_return std::move(table).finish(start);
}

boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(const Handle& handle) {
  auto document = co_await query(handle, "SHOW DATABASES", handle.database, false);
  if (!document) co_return Err{std::move(document.error())};
  std::vector<std::string> names;
  if (const Json* rows = data_rows(*document))
    for (const auto& row : *rows) names.push_back(json_text(row, 0));
  co_return names;
}

boost::asio::awaitable<Result<std::vector<DbTableInfo>>> list_tables(const Handle& handle, std::string database) {
  std::string sql =
      "SELECT name, engine, total_rows FROM system.tables WHERE database = " + literal(database) + " ORDER BY name";
  auto document = co_await query(handle, std::move(sql), database, false);
  if (!document) co_return Err{std::move(document.error())};
  std::vector<DbTableInfo> tables;
  if (const Json* rows = data_rows(*document)) {
    for (const auto& row : *rows) {
      tables.push_back(DbTableInfo{.name = json_text(row, 0),
                                   .is_view = json_text(row, 1).find("View") != std::string::npos,
                                   .row_count = parse_i64(json_text(row, 2)).value_or(-1)});
    }
  }
  co_return tables;
}

boost::asio::awaitable<Result<std::vector<DbColumnInfo>>> list_columns(const Handle& handle, std::string database,
                                                                      std::string table) {
  std::string sql =
      "SELECT name, type, is_in_primary_key, default_expression FROM system.columns WHERE database = " +
      literal(database) + " AND table = " + literal(table) + " ORDER BY position";
  auto document = co_await query(handle, std::move(sql), database, false);
  if (!document) co_return Err{std::move(document.error())};
  std::vector<DbColumnInfo> columns;
  if (const Json* rows = data_rows(*document)) {
    for (const auto& row : *rows) {
      std::string type = json_text(row, 1);
      bool nullable = type.starts_with("Nullable(");
      std::string default_value = json_text(row, 3);
      columns.push_back(DbColumnInfo{
          .name = json_text(row, 0),
          .data_type = std::move(type),
          .nullable = nullable,
          .primary_key = json_text(row, 2) == "1",
          .default_value = default_value.empty() ? std::nullopt : std::optional(std::move(default_value)),
      });
    }
  }
  co_return columns;
}

}  // namespace korvane::db::clickhouse
