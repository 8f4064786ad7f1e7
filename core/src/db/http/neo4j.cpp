/*
 * Talks to Neo4j over its transactional HTTP endpoint. `query` wraps one Cypher statement as
 * {"statements":[{"statement":...}]}, POSTs it to the database's "tx/commit" path and returns the
 * first result, or the first message of the "errors" array. `run` turns that result's "columns"
 * and "data" rows into a `ResultTable`. The listings build Cypher for databases, labels with
 * counts and property keys, then read the answers with `column_values`. `open` fills in the
 * default user and proves the handle with "RETURN 1".
 */
#include "db/http/neo4j.h"

#include <algorithm>

#include "db/decimal.h"
#include "db_readonly/guard.h"

namespace korvane::db::neo4j {

namespace {

// A label inside `...`, its backticks doubled.
std::string quoted_label(std::string_view label) {
  // Doubling each backtick keeps a label from closing the quoted name early: a`b becomes `a``b`.
  std::string out = "`";
  for (char c : label) {
    out += c;
    if (c == '`') out += c;
  }
  return out + "`";
}

// The "data" entries of a statement result.
const Json* data_of(const Json& result) {
  // Any reply of the wrong shape gives null, and callers read null as no rows.
  if (!result.is_object()) return nullptr;
  auto data = result.find("data");
  return data != result.end() && data->is_array() ? &*data : nullptr;
}

// An entry's "row" array, or null.
const Json* row_of(const Json& entry) {
  if (!entry.is_object()) return nullptr;
  auto row = entry.find("row");
  return row != entry.end() && row->is_array() ? &*row : nullptr;
}

}  // namespace

// Entries with no "row" array, or with a row shorter than `index` + 1, are skipped.
std::vector<std::string> column_values(const Json& result, size_t index) {
  std::vector<std::string> values;
  if (const Json* data = data_of(result)) {
    for (const auto& entry : *data)
      if (const Json* row = row_of(entry); row && row->size() > index) values.push_back(json_cell_text((*row)[index]));
  }
  return values;
}

boost::asio::awaitable<Result<Json>> query(const Handle& handle, std::string text, std::string database,
                                           bool read_only) {
  // Callers that pass an empty name land on the default database here.
  if (database.empty()) database = "neo4j";
  Json body = {{"statements", Json::array({Json{{"statement", std::move(text)}}})}};
  HttpRequest request{.method = "POST",
                      .url = handle.http.base_url + "/db/" + percent_encode(database, "~") + "/tx/commit",
                      .headers = {"Content-Type: application/json"},
                      .body = compact_json(body),
                      .basic_auth = std::pair(handle.http.user, handle.http.password)};
  if (read_only) request.headers.push_back("access-mode: READ");
  auto reply = co_await send_request(handle.http.client, std::move(request));
  if (!reply) co_return Err{std::move(reply.error())};
  // The HTTP status is never checked. Failure is judged only from parsing and the "errors" array.
  auto document = parse_json_reply(reply->body);
  if (!document) co_return Err{std::move(document.error())};
  if (auto errors = document->find("errors");
      document->is_object() && errors != document->end() && errors->is_array() && !errors->empty()) {
    const Json& first = errors->front();
    if (auto message = first.find("message"); first.is_object() && message != first.end() && message->is_string())
      co_return Err{message->get<std::string>()};
    // An error entry with no string message still fails, with generic text.
    co_return Err{std::string("query failed")};
  }
  if (auto results = document->find("results");
      document->is_object() && results != document->end() && results->is_array() && !results->empty())
    co_return results->front();
  co_return Json(nullptr);
}

boost::asio::awaitable<Result<std::shared_ptr<Handle>>> open(const ConnectionSettings& s) {
  // The settings are copied so the caller's are left alone; only the user gets a default, and the
  // password stays as given.
  ConnectionSettings settings = s;
  if (settings.user.empty()) settings.user = "neo4j";
  auto endpoint = http_endpoint(settings);
  if (!endpoint) co_return Err{std::move(endpoint.error())};
  auto handle = std::make_shared<Handle>(Handle{std::move(*endpoint)});
  auto probe = co_await query(*handle, "RETURN 1", "neo4j", false);
  if (!probe) co_return Err{std::move(probe.error())};
  co_return handle;
}

boost::asio::awaitable<Result<DbQueryResult>> run(const Handle& handle, std::string database, std::string text,
                                                  uint32_t max_rows, bool read_only) {
  auto start = Clock::now();
  if (read_only) {
    if (auto refused = db_readonly::check_cypher(text)) co_return Err{std::move(*refused)};
  }
  // `query` takes the text before the database, the reverse of `run`'s order.
  auto result = co_await query(handle, std::move(text), std::move(database), read_only);
  if (!result) co_return Err{std::move(result.error())};
  ResultTable table(max_rows);
  std::vector<std::string> columns;
  if (auto names = result->find("columns"); result->is_object() && names != result->end() && names->is_array())
    for (const auto& name : *names) columns.push_back(name.is_string() ? name.get<std::string>() : "");
  std::vector<std::string> types(columns.size());
  table.set_columns(std::move(columns), std::move(types));
  if (const Json* data = data_of(*result)) {
    for (const auto& entry : *data) {
      // Rows stop once the table has no room, so at most `max_rows` are read.
      if (!table.room_for_row()) break;
      std::vector<Cell> cells;
      if (const Json* row = row_of(entry))
        for (const auto& value : *row) cells.push_back(capped_text_cell(&value));
      table.add_row(std::move(cells));
    }
  }
  co_return std::move(table).finish(start);
}

boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(const Handle& handle) {
  // Listing databases must run against the "system" database.
  auto result = co_await query(handle, "SHOW DATABASES YIELD name RETURN DISTINCT name", "system", false);
  if (!result) co_return Err{std::move(result.error())};
  auto names = column_values(*result, 0);
  // An empty answer falls back to the single name "neo4j". Sorting and then `unique` remove
  // repeated names.
  if (names.empty()) names.push_back("neo4j");
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  co_return names;
}

boost::asio::awaitable<Result<std::vector<DbTableInfo>>> list_labels(const Handle& handle, std::string database) {
  auto result = co_await query(handle, "CALL db.labels() YIELD label RETURN label", database, false);
  if (!result) co_return Err{std::move(result.error())};
  std::vector<DbTableInfo> labels;
  // One count per label, one after the other; a failed count is unknown.
  for (auto& label : column_values(*result, 0)) {
    // Each label costs its own request, so N labels take N + 1 round trips.
    auto counted = co_await query(handle, "MATCH (n:" + quoted_label(label) + ") RETURN count(n)", database, false);
    std::optional<int64_t> count;
    if (counted) {
      auto values = column_values(*counted, 0);
      // A count that fails, or that gives no value, is stored as -1.
      if (!values.empty()) count = parse_i64(values.front());
    }
    labels.push_back(DbTableInfo{.name = std::move(label), .row_count = count.value_or(-1)});
  }
  std::stable_sort(labels.begin(), labels.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  co_return labels;
}

boost::asio::awaitable<Result<std::vector<DbColumnInfo>>> list_properties(const Handle& handle, std::string database,
                                                                         std::string label) {
  auto result = co_await query(
      handle, "MATCH (n:" + quoted_label(label) + ") WITH n LIMIT 100 UNWIND keys(n) AS k RETURN DISTINCT k",
      std::move(database), false);
  if (!result) co_return Err{std::move(result.error())};
  std::vector<DbColumnInfo> columns;
  // Properties have no declared type, and any node may lack one, so each key is nullable.
  for (auto& key : column_values(*result, 0)) columns.push_back(DbColumnInfo{.name = std::move(key), .nullable = true});
  co_return columns;
}

}  // namespace korvane::db::neo4j
