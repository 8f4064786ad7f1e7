#include "db/http/d1.h"

#include <fmt/format.h>

#include <unordered_set>

namespace korvane::db::d1 {

namespace {

// The base of every request URL; the account and database segments and "/query" are appended in
// query.
constexpr const char* kApiBase = "https://api.cloudflare.com/client/v4";

// An id becomes one path segment: percent-encoded, and never "." or "..",
// which would move the request (and its bearer token) to another endpoint.
Result<std::string> path_segment(std::string_view id, const char* what) {
  if (id.empty() || id == "." || id == "..") return Err{fmt::format("invalid D1 {}: \"{}\"", what, id)};
  // Only A-Z, a-z, 0-9, '-', '.' and '_' pass unchanged, so an id such as "a/b" becomes "a%2Fb"
  // and stays one segment.
  return percent_encode_component(id);
}

// Returns a pointer into `object`, or null when `object` is no JSON object or lacks the key, so
// callers can pass any value, such as a row that is an array.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The row objects of a statement result, or null.
const Json* results_of(const Json& result) {
  const Json* rows = member(result, "results");
  return rows && rows->is_array() ? rows : nullptr;
}

std::string string_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : "";
}

// "cells by column name": a missing key or null is null, anything else its
// text.
Cell cell_by_name(const Json& row, const std::string& column) {
  // A row that is not an object has no members here, so each of its cells comes out null.
  const Json* value = member(row, column.c_str());
  if (!value || value->is_null()) return std::nullopt;
  return json_cell_text(*value);
}

}  // namespace

// Both ids are checked before anything is sent, so a bad id never causes a request carrying the
// token.
boost::asio::awaitable<Result<Json>> query(const Handle& handle, std::string sql) {
  auto account = path_segment(handle.account_id, "account id");
  if (!account) co_return Err{std::move(account.error())};
  auto database = path_segment(handle.database_id, "database id");
  if (!database) co_return Err{std::move(database.error())};
  HttpRequest request{.method = "POST",
                      .url = fmt::format("{}/accounts/{}/d1/database/{}/query", kApiBase, *account, *database),
                      .headers = {"Authorization: Bearer " + handle.api_token, "Content-Type: application/json"},
                      .body = compact_json(Json{{"sql", std::move(sql)}})};
  auto reply = co_await send_request(handle.client, std::move(request));
  if (!reply) co_return Err{std::move(reply.error())};
  auto document = parse_json_reply(reply->body);
  if (!document) co_return Err{std::move(document.error())};
  // Only a "success" that is exactly the boolean true counts; a missing or non-boolean value falls
  // through to the error handling below.
  if (const Json* success = member(*document, "success"); success && *success == Json(true)) {
    const Json* result = member(*document, "result");
    // Only the first statement's result is kept; an empty or non-array "result" gives JSON null.
    if (result && result->is_array() && !result->empty()) co_return result->front();
    co_return Json(nullptr);
  }
  // The error text is the first entry's "message"; without one, the generic text at the end is
  // returned.
  if (const Json* errors = member(*document, "errors"); errors && errors->is_array() && !errors->empty()) {
    if (const Json* message = member(errors->front(), "message"); message && message->is_string())
      co_return Err{message->get<std::string>()};
  }
  co_return Err{std::string("Cloudflare D1 request failed")};
}

boost::asio::awaitable<Result<std::shared_ptr<Handle>>> open(const ConnectionSettings& s) {
  auto handle = std::make_shared<Handle>(Handle{.account_id = s.host,
                                                .database_id = s.database,
                                                .api_token = s.password,
                                                .client = std::make_shared<HttpClient>(true)});
  // On failure the new handle is dropped and only the probe's error is returned.
  auto probe = co_await query(*handle, "SELECT 1");
  if (!probe) co_return Err{std::move(probe.error())};
  co_return handle;
}

boost::asio::awaitable<Result<DbQueryResult>> run(const Handle& handle, std::string sql, uint32_t max_rows) {
  // Taken before the request, so the time passed to finish includes the round trip.
  auto start = Clock::now();
  auto result = co_await query(handle, std::move(sql));
  if (!result) co_return Err{std::move(result.error())};
  // The columns are the keys of every row object in first-seen order, also
  // of the rows past the limit; a row that is no object is all nulls.
  std::vector<std::string> columns;
  // Example: rows [{"a":1,"b":2}, {"b":3,"c":null}] give columns a, b, c; the first row's "c" and
  // the second row's "a" are null.
  const Json* rows = results_of(*result);
  if (rows) {
    std::unordered_set<std::string> seen;
    for (const auto& row : *rows) {
      if (!row.is_object()) continue;
      for (const auto& [key, value] : row.items())
        if (seen.insert(key).second) columns.push_back(key);
    }
  }
  ResultTable table(max_rows);
  // Every type name is empty, one per column, because D1 row objects carry no column types.
  table.set_columns(columns, std::vector<std::string>(columns.size()));
  if (rows) {
    for (const auto& row : *rows) {
      // Rows stop at the limit, but the columns were already collected from every row, including
      // those past it.
      if (!table.room_for_row()) break;
      std::vector<Cell> cells;
      for (const auto& column : columns) cells.push_back(cell_by_name(row, column));
      table.add_row(std::move(cells));
    }
  }
  // The count comes from "meta"."changes"; a missing, non-integer or negative count counts as 0.
  int64_t changes = 0;
  if (const Json* meta = member(*result, "meta")) {
    const Json* count = member(*meta, "changes");
    if (count && count->is_number_integer() && count->get<int64_t>() >= 0) changes = count->get<int64_t>();
  }
  table.add_affected(changes);
  co_return std::move(table).finish(start);
}

boost::asio::awaitable<Result<std::vector<DbTableInfo>>> list_tables(const Handle& handle) {
  // Leaves out SQLite's internal "sqlite_" tables and returns names in sorted order.
  auto result = co_await query(handle,
                               "SELECT name, type FROM sqlite_master WHERE type IN ('table','view')                  "
                               "AND name NOT LIKE 'sqlite_%' ORDER BY name");
  if (!result) co_return Err{std::move(result.error())};
  std::vector<DbTableInfo> tables;
  if (const Json* rows = results_of(*result)) {
    for (const auto& row : *rows) {
      std::string name = string_member(row, "name");
      // A row without a string "name" is skipped.
      if (name.empty()) continue;
      tables.push_back(DbTableInfo{.name = std::move(name), .is_view = string_member(row, "type") == "view"});
    }
  }
  co_return tables;
}

boost::asio::awaitable<Result<std::vector<DbColumnInfo>>> list_columns(const Handle& handle, std::string table) {
  std::string quoted;
  // Doubles each single quote so the name fits in a quoted literal: o'x becomes 'o''x'.
  for (char c : table) {
    quoted += c;
    if (c == '\'') quoted += c;
  }
  auto result = co_await query(handle, "PRAGMA table_info('" + quoted + "')");
  if (!result) co_return Err{std::move(result.error())};
  std::vector<DbColumnInfo> columns;
  if (const Json* rows = results_of(*result)) {
    for (const auto& row : *rows) {
      const Json* not_null = member(row, "notnull");
      const Json* pk = member(row, "pk");
      const Json* default_value = member(row, "dflt_value");
      columns.push_back(DbColumnInfo{
          .name = string_member(row, "name"),
          .data_type = string_member(row, "type"),
          .nullable = !not_null || !not_null->is_number_integer() || *not_null == Json(0),
          .primary_key = pk && pk->is_number_integer() && pk->get<int64_t>() > 0,
          .default_value = default_value && default_value->is_string()
                               ? std::optional(default_value->get<std::string>())
                               : std::nullopt});
    }
  }
  co_return columns;
}

}  // namespace korvane::db::d1
