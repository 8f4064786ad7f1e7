/*
 * Talks to an InfluxDB 1.x server over its HTTP API. `query` sends InfluxQL to "/query" with the
 * database and text percent-encoded, then reduces the JSON reply to the first series of the first
 * result, or JSON null. `run` either sends text starting with "insert" to "/write" as line
 * protocol, or goes through `query` and fills a `ResultTable` from the series' "columns" and
 * "values". `open` and the listings run SHOW statements through `query` and read them with
 * `column_values`. Every call uses the handle's endpoint and shared client.
 */
#include "db/http/influx.h"

#include <algorithm>

#include "async/blocking.h"
#include "db/result_table.h"
#include "db_readonly/guard.h"
#include "unicode_text.h"

namespace korvane::db::influx {

namespace {

// Only the bytes 'A' to 'Z' change, so multi-byte UTF-8 sequences pass through unaltered.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An empty user means no Basic authentication at all, even when a password is set: user "" with
// password "x" sends no credentials.
std::optional<std::pair<std::string, std::string>> credentials(const HttpEndpoint& http) {
  if (http.user.empty()) return std::nullopt;
  return std::pair(http.user, http.password);
}

}  // namespace

// Rows that are not arrays or are too short are skipped, not padded. With values [["a"],["b","c"]]
// and index 1 the result is just ["c"].
std::vector<std::string> column_values(const Json& series, size_t index) {
  std::vector<std::string> values;
  if (!series.is_object()) return values;
  auto rows = series.find("values");
  if (rows == series.end() || !rows->is_array()) return values;
  for (const auto& row : *rows)
    if (row.is_array() && row.size() > index) values.push_back(json_cell_text(row[index]));
  return values;
}

boost::asio::awaitable<Result<Json>> query(const Handle& handle, std::string database, std::string text,
                                           bool read_only) {
  // The trimmed, lower-cased copy only chooses the method; the untouched `text` is what is sent. "
  // SELECT * FROM cpu" becomes "select * from cpu" and so a GET.
  std::string start = ascii_lower(trim_unicode_space(text));
  // `read_only` forces GET whatever the verb. Otherwise only texts starting with select or show
  // use GET, and anything else, such as CREATE DATABASE, is POSTed.
  bool reads = read_only || start.starts_with("select") || start.starts_with("show");
  HttpRequest request{.method = reads ? "GET" : "POST",
                      .url = handle.http.base_url + "/query?db=" + percent_encode_component(database) +
                             "&q=" + percent_encode_component(text),
                      .basic_auth = credentials(handle.http)};
  auto reply = co_await send_request(handle.http.client, std::move(request));
  if (!reply) co_return Err{std::move(reply.error())};
  // The body is parsed before the status is looked at, so a server message in the JSON wins over a
  // bare status code.
  auto document = Json::parse(reply->body, nullptr, false);
  if (document.is_discarded()) co_return Err{std::string("the InfluxDB reply is not JSON")};
  if (auto error = document.find("error"); error != document.end() && error->is_string())
    co_return Err{error->get<std::string>()};
  auto results = document.find("results");
  bool has_results = results != document.end() && results->is_array() && !results->empty();
  if (has_results) {
    const Json& first = results->front();
    // Only the first result's statement error is looked at, because only that result is returned.
    if (auto error = first.find("error"); first.is_object() && error != first.end() && error->is_string())
      co_return Err{error->get<std::string>()};
  }
  // A 400 whose body is {"error":"..."} therefore reports the server's text, and only an error
  // with no such text becomes "HTTP 400".
  if (!is_success(reply->status)) co_return Err{"HTTP " + std::to_string(reply->status)};
  // A successful reply with no result or no series, as from a CREATE statement, is JSON null and
  // not an error. `column_values` and `run` read null as no rows.
  if (!has_results || !results->front().is_object()) co_return Json(nullptr);
  auto series = results->front().find("series");
  if (series == results->front().end() || !series->is_array() || series->empty()) co_return Json(nullptr);
  // Any further series, such as the extra groups of a GROUP BY, are dropped.
  co_return series->front();
}

boost::asio::awaitable<Result<std::shared_ptr<Handle>>> open(const ConnectionSettings& s) {
  auto endpoint = http_endpoint(s);
  if (!endpoint) co_return Err{std::move(endpoint.error())};
  auto handle = std::make_shared<Handle>(Handle{std::move(*endpoint)});
  // The probe names no database, so the request carries "db=" with an empty value.
  auto probe = co_await query(*handle, "", "SHOW DATABASES", false);
  if (!probe) co_return Err{std::move(probe.error())};
  co_return handle;
}

boost::asio::awaitable<Result<DbQueryResult>> run(const Handle& handle, std::string database, std::string text,
                                                  uint32_t max_rows, bool read_only) {
  auto start = Clock::now();
  // The read-only check runs first, so refused text never reaches the server.
  if (read_only) {
    if (auto refused = db_readonly::check_sql(db_readonly::DbDialect::Influx, text)) co_return Err{std::move(*refused)};
  }
  std::string_view trimmed = trim_unicode_space(text);
  // At least 8 bytes are needed: "insert x" (8) is a write, while "insert" alone falls through to
  // `query`. In read-only mode every text goes to `query`.
  if (!read_only && trimmed.size() >= 8 && ascii_lower(trimmed.substr(0, 6)) == "insert") {
    // Line protocol after the word, sent to /write as it stands.
    HttpRequest request{.method = "POST",
                        .url = handle.http.base_url + "/write?db=" + percent_encode_component(database),
                        .body = std::string(trim_unicode_space(trimmed.substr(6))),
                        .basic_auth = credentials(handle.http)};
    auto reply = co_await send_request(handle.http.client, std::move(request));
    if (!reply) co_return Err{std::move(reply.error())};
    // A successful write counts as one affected row.
    if (is_success(reply->status)) co_return empty_result(start, 1);
    // On failure the raw body becomes the error text unparsed, and an empty body falls back to the
    // status.
    if (reply->body.empty()) co_return Err{"HTTP " + std::to_string(reply->status)};
    co_return Err{std::move(reply->body)};
  }
  auto series = co_await query(handle, std::move(database), std::move(text), read_only);
  if (!series) co_return Err{std::move(series.error())};
  ResultTable table(max_rows);
  std::vector<std::string> columns;
  if (series->is_object()) {
    if (auto names = series->find("columns"); names != series->end() && names->is_array())
      for (const auto& name : *names) columns.push_back(name.is_string() ? name.get<std::string>() : "");
  }
  // Series carry no column types, so each column gets an empty type.
  std::vector<std::string> types(columns.size());
  table.set_columns(std::move(columns), std::move(types));
  if (series->is_object()) {
    // A null series leaves an empty table with no columns and no rows.
    if (auto rows = series->find("values"); rows != series->end() && rows->is_array()) table.add_json_rows(*rows);
  }
  co_return std::move(table).finish(start);
}

boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(const Handle& handle) {
  auto series = co_await query(handle, "", "SHOW DATABASES", false);
  if (!series) co_return Err{std::move(series.error())};
  co_return column_values(*series, 0);
}

boost::asio::awaitable<Result<std::vector<DbTableInfo>>> list_measurements(const Handle& handle,
                                                                          std::string database) {
  auto series = co_await query(handle, std::move(database), "SHOW MEASUREMENTS", false);
  if (!series) co_return Err{std::move(series.error())};
  std::vector<DbTableInfo> tables;
  for (auto& name : column_values(*series, 0)) tables.push_back(DbTableInfo{.name = std::move(name)});
  std::stable_sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  co_return tables;
}

boost::asio::awaitable<Result<std::vector<DbColumnInfo>>> list_columns(const Handle& handle, std::string database,
                                                                      std::string measurement) {
  // Double quotes are removed because the name is put inside "..." below: cpu"x becomes cpux.
  std::erase(measurement, '"');
  // "time" is always the first column, and it stays even when both key queries fail.
  std::vector<DbColumnInfo> columns{{.name = "time", .data_type = "timestamp", .nullable = false, .primary_key = true}};
  // The tag and field keys are shown when the server gives them; a failure
  // leaves them out.
  auto tags = co_await query(handle, database, "SHOW TAG KEYS FROM \"" + measurement + "\"", false);
  if (tags) {
    for (auto& name : column_values(*tags, 0))
      columns.push_back({.name = std::move(name), .data_type = "tag", .nullable = true});
  }
  auto fields = co_await query(handle, database, "SHOW FIELD KEYS FROM \"" + measurement + "\"", false);
  if (fields) {
    auto names = column_values(*fields, 0);
    // Field types come from column 1 of the same reply; a name with no matching type gets an empty
    // type.
    auto types = column_values(*fields, 1);
    for (size_t i = 0; i < names.size(); ++i)
      columns.push_back({.name = std::move(names[i]), .data_type = i < types.size() ? types[i] : "", .nullable = true});
  }
  co_return columns;
}

}  // namespace korvane::db::influx
