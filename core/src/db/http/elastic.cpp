/*
 * Runs the Elasticsearch console commands over the REST API. run parses the line into a command,
 * applies the read-only guard when asked, and hands searches to search and every other command to
 * change; both go through request. request adds the JSON body and basic auth and turns a failed
 * reply into error text. search flattens the hits into a table with "_id" first, and the listings
 * read the cluster root, "_cat/indices" and an index's mapping.
 */
#include "db/http/elastic.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/decimal.h"
#include "db/http/elastic_command.h"
#include "db/result_table.h"
#include "db_readonly/guard.h"

namespace korvane::db::elastic {

namespace {

// Builds {"query":{"match_all":{}}}, the body used when a search line gives none.
Json match_all() {
  Json query = Json::object();
  query["match_all"] = Json::object();
  Json body = Json::object();
  body["query"] = std::move(query);
  return body;
}

// POST /{index}/_search with the row limit as "size": "_id" and the fields
// of every hit's source, in first-seen order.
boost::asio::awaitable<Result<DbQueryResult>> search(const Handle& handle, const SearchCommand& command,
                                                     uint32_t max_rows, Clock::time_point start) {
  Json body = command.body ? *command.body : match_all();
  // "size" is written into the body below, which needs an object; any other JSON value is refused
  // here.
  if (!body.is_object()) co_return Err{std::string("the search body must be a JSON object")};
  // Examples: a limit of 50 asks for 50 hits, and a limit of 4294967295 asks for 10000. Any "size"
  // in the user's body is overwritten.
  uint32_t size = std::min(max_rows, kSearchWindow);
  body["size"] = size;
  auto reply = co_await request(handle, "POST", "/" + encode_index_name(command.index) + "/_search", std::move(body));
  if (!reply) co_return Err{std::move(reply.error())};
  // A reply without a "hits"."hits" array gives an empty table, not an error.
  static const Json kNoHits = Json::array();
  const Json* hits_object = json_member(*reply, "hits");
  const Json* hits = hits_object ? json_member(*hits_object, "hits") : nullptr;
  if (!hits || !hits->is_array()) hits = &kNoHits;

  std::vector<std::string> columns{"_id"};
  // Source keys are collected in first-seen order across all hits, with a linear search of the
  // columns already collected.
  for (const auto& hit : *hits) {
    const Json* source = json_member(hit, "_source");
    if (!source || !source->is_object()) continue;
    for (const auto& [key, value] : source->items())
      if (std::find(columns.begin() + 1, columns.end(), key) == columns.end()) columns.push_back(key);
  }
  Json rows = Json::array();
  // A hit without an object "_source" becomes its "_id" followed by nulls.
  for (const auto& hit : *hits) {
    Json row = Json::array();
    const Json* id = json_member(hit, "_id");
    row.push_back(id ? *id : Json(nullptr));
    const Json* source = json_member(hit, "_source");
    for (size_t i = 1; i < columns.size(); ++i) {
      const Json* value = source ? json_member(*source, columns[i]) : nullptr;
      auto cell = capped_text_cell(value);
      row.push_back(cell ? Json(std::move(*cell)) : Json(nullptr));
    }
    rows.push_back(std::move(row));
  }
  // The total starts as the number of hits returned. It is replaced by "hits"."total"."value" only
  // when "total" is an object whose "value" is an unsigned integer.
  uint64_t total = hits->size();
  const Json* total_object = hits_object ? json_member(*hits_object, "total") : nullptr;
  if (const Json* value = total_object ? json_member(*total_object, "value") : nullptr;
      value && value->is_number_unsigned())
    total = value->get<uint64_t>();
  // The flag says the server reported more matches than were asked for. Example: a total of 25000
  // with a size of 10000.
  co_return json_result(std::move(columns), rows, total > size, start);
}

// The commands that change the index: their reply is only checked.
boost::asio::awaitable<Result<DbQueryResult>> change(const Handle& handle, std::string method, std::string path,
                                                     std::optional<Json> body, Clock::time_point start) {
  auto reply = co_await request(handle, std::move(method), std::move(path), std::move(body));
  if (!reply) co_return Err{std::move(reply.error())};
  // The reply's content is never read; reaching this line means only that request succeeded.
  co_return empty_result(start, 1);
}

}  // namespace

// ',' and '*' stay readable, so "logs-*,metrics" passes through unchanged, while '/' and ' ' are
// encoded as "%2F" and "%20".
std::string encode_index_name(std::string_view index) { return percent_encode(index, "~*,:+"); }

boost::asio::awaitable<Result<Json>> request(const Handle& handle, std::string method, std::string path,
                                             std::optional<Json> body) {
  // The path is appended to the base URL as given, so callers must encode index names and ids
  // themselves.
  HttpRequest request{.method = std::move(method), .url = handle.http.base_url + path};
  if (body) {
    request.body = compact_json(*body);
    request.headers.push_back("Content-Type: application/json");
  }
  // Credentials are sent only when a user name is set; a password without a user is not sent.
  if (!handle.http.user.empty()) request.basic_auth = std::pair(handle.http.user, handle.http.password);
  auto reply = co_await send_request(handle.http.client, std::move(request));
  if (!reply) co_return Err{std::move(reply.error())};
  if (!is_success(reply->status)) {
    // Parsed without exceptions: a body that is not JSON comes back discarded and falls through to
    // the status and first line.
    auto document = Json::parse(reply->body, nullptr, false);
    const Json* error = document.is_discarded() ? nullptr : json_member(document, "error");
    if (const Json* reason = error ? json_member(*error, "reason") : nullptr; reason && reason->is_string())
      co_return Err{reason->get<std::string>()};
    co_return Err{fmt::format("HTTP {}: {}", reply->status, first_line(reply->body))};
  }
  // A blank body gives JSON null instead of a parse error.
  co_return parse_json_reply_or_null(reply->body);
}

boost::asio::awaitable<Result<std::shared_ptr<Handle>>> open(const ConnectionSettings& s) {
  auto endpoint = http_endpoint(s);
  if (!endpoint) co_return Err{std::move(endpoint.error())};
  auto handle = std::make_shared<Handle>(Handle{std::move(*endpoint)});
  auto probe = co_await request(*handle, "GET", "/", std::nullopt);
  if (!probe) co_return Err{std::move(probe.error())};
  co_return handle;
}

boost::asio::awaitable<Result<DbQueryResult>> run(const Handle& handle, std::string line, uint32_t max_rows,
                                                  bool read_only) {
  auto start = Clock::now();
  auto command = parse_search_command(line);
  if (!command) co_return Err{std::move(command.error())};
  if (read_only) {
    // The guard runs before any request, so a refused command never reaches the server.
    if (auto refused = db_readonly::check_search_command(*command)) co_return Err{std::move(*refused)};
  }
  if (auto* c = std::get_if<SearchCommand>(&*command)) co_return co_await search(handle, *c, max_rows, start);
  if (auto* c = std::get_if<CreateIndexCommand>(&*command))
    co_return co_await change(handle, "PUT", "/" + encode_index_name(c->index), std::nullopt, start);
  // "refresh=true" makes the change visible to the next search.
  if (auto* c = std::get_if<InsertCommand>(&*command))
    co_return co_await change(handle, "POST", "/" + encode_index_name(c->index) + "/_doc?refresh=true",
                              std::move(c->document), start);
  if (auto* c = std::get_if<UpdateCommand>(&*command)) {
    Json body = Json::object();
    // Elasticsearch's update endpoint merges the fields given under "doc" into the stored
    // document.
    body["doc"] = std::move(c->partial);
    co_return co_await change(
        handle, "POST", "/" + encode_index_name(c->index) + "/_update/" + encode_path_segment(c->id) + "?refresh=true",
        std::move(body), start);
  }
  // The four other alternatives returned above, so std::get here always finds a DeleteCommand.
  auto& removal = std::get<DeleteCommand>(*command);
  co_return co_await change(
      handle, "DELETE",
      "/" + encode_index_name(removal.index) + "/_doc/" + encode_path_segment(removal.id) + "?refresh=true",
      std::nullopt, start);
}

boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(const Handle& handle) {
  auto reply = co_await request(handle, "GET", "/", std::nullopt);
  if (!reply) co_return Err{std::move(reply.error())};
  const Json* name = json_member(*reply, "cluster_name");
  // Always returns exactly one name.
  co_return std::vector<std::string>{name && name->is_string() ? name->get<std::string>() : "elasticsearch"};
}

boost::asio::awaitable<Result<std::vector<DbTableInfo>>> list_indices(const Handle& handle) {
  // This endpoint returns "docs.count" as a string; it is parsed below and set to -1 when it is
  // missing or does not parse.
  auto reply = co_await request(handle, "GET", "/_cat/indices?format=json&h=index,docs.count", std::nullopt);
  if (!reply) co_return Err{std::move(reply.error())};
  std::vector<DbTableInfo> indices;
  if (!reply->is_array()) co_return indices;
  for (const auto& entry : *reply) {
    const Json* name = json_member(entry, "index");
    if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    int64_t count = -1;
    if (const Json* docs = json_member(entry, "docs.count"); docs && docs->is_string())
      count = parse_i64(docs->get_ref<const std::string&>()).value_or(-1);
    indices.push_back(DbTableInfo{.name = name->get<std::string>(), .row_count = count});
  }
  // Sorted by name, because the endpoint does not return indices in name order.
  std::stable_sort(indices.begin(), indices.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  co_return indices;
}

boost::asio::awaitable<Result<std::vector<DbColumnInfo>>> list_columns(const Handle& handle, std::string index) {
  auto reply = co_await request(handle, "GET", "/" + encode_index_name(index) + "/_mapping", std::nullopt);
  if (!reply) co_return Err{std::move(reply.error())};
  std::vector<DbColumnInfo> columns;
  if (!reply->is_object() || reply->empty()) co_return columns;
  // The reply is keyed by concrete index name. Only the first entry is read, so a pattern that
  // matches several indices lists the first index's fields.
  const Json* mappings = json_member(reply->front(), "mappings");
  const Json* properties = mappings ? json_member(*mappings, "properties") : nullptr;
  if (!properties || !properties->is_object()) co_return columns;
  for (const auto& [name, field] : properties->items()) {
    const Json* type = json_member(field, "type");
    // A field without a "type" but with nested "properties" is shown as "object"; otherwise its
    // type is empty.
    std::string data_type = type && type->is_string() ? type->get<std::string>()
                            : json_member(field, "properties") ? "object"
                                                               : "";
    // Every field is nullable because a mapping does not require a document to contain the field.
    columns.push_back(DbColumnInfo{.name = name, .data_type = std::move(data_type), .nullable = true});
  }
  co_return columns;
}

}  // namespace korvane::db::elastic
