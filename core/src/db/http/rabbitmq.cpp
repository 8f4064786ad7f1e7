/*
 * Drives a RabbitMQ server through its management HTTP API. `send_checked` is the one path for
 * requests: it adds credentials and a JSON body, turns a non-2xx status into "HTTP {status}:
 * {first line}", and parses the reply or gives null. `run` reads the first word of a command line:
 * publish, purge, create-queue, delete-queue, or a queue or exchange listing. Any other word is
 * taken as a queue to peek at. Listings go through `listing` with one row builder per kind. `open`
 * fills in the default account and proves it against "/api/overview".
 */
#include "db/http/rabbitmq.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/result_table.h"
#include "db_readonly/guard.h"
#include "unicode_text.h"

namespace korvane::db::rabbitmq {

namespace {

// A peek takes the messages off the queue and puts them back: a few at a
// time.
constexpr uint32_t kPeekLimit = 50;
// Sent as the "truncate" field of each peek request.
constexpr int kPeekTruncateBytes = 50'000;

// The fallback is used when the value is missing or is not a string.
std::string string_or(const Json* value, std::string fallback) {
  return value && value->is_string() ? value->get<std::string>() : std::move(fallback);
}

Json value_or_null(const Json* value) { return value ? *value : Json(nullptr); }

// The rows of a listing reply, at most `max_rows` of them.
template <class Row>
DbQueryResult listing(std::vector<std::string> columns, const Json& reply, uint32_t max_rows, Row row,
                      Clock::time_point start) {
  // `truncated` is set only when another element is left over. With 3 elements and `max_rows` 3
  // all three are kept and nothing is marked; with `max_rows` 2 two are kept and it is marked. A
  // reply that is not an array gives no rows.
  Json rows = Json::array();
  bool truncated = false;
  if (reply.is_array()) {
    for (const auto& element : reply) {
      if (rows.size() == max_rows) {
        truncated = true;
        break;
      }
      rows.push_back(row(element));
    }
  }
  return json_result(std::move(columns), rows, truncated, start);
}

Json queue_row(const Json& queue) {
  const Json* messages = json_member(queue, "messages");
  // The count is shown as decimal text. A missing count, or one that is not an unsigned number,
  // shows "0".
  uint64_t count = messages && messages->is_number_unsigned() ? messages->get<uint64_t>() : 0;
  return Json::array({value_or_null(json_member(queue, "name")), std::to_string(count),
                      value_or_null(json_member(queue, "state"))});
}

Json exchange_row(const Json& exchange) {
  // "(default)" appears only when the name is missing or is not a string; an empty string name
  // stays empty.
  return Json::array({string_or(json_member(exchange, "name"), "(default)"),
                      string_or(json_member(exchange, "type"), "")});
}

Json message_row(const Json& message) {
  const Json* redelivered = json_member(message, "redelivered");
  const Json* properties = json_member(message, "properties");
  // "redelivered" is "true" only for a JSON true. Properties are compact JSON, capped, or "" when
  // missing.
  return Json::array({string_or(json_member(message, "routing_key"), ""),
                      cap_cell_text(string_or(json_member(message, "payload"), "")),
                      redelivered && redelivered->is_boolean() && redelivered->get<bool>() ? "true" : "false",
                      properties ? cap_cell_text(compact_json(*properties)) : ""});
}

// The reply body is thrown away; success counts as one affected row.
boost::asio::awaitable<Result<DbQueryResult>> change(const Handle& handle, std::string method, std::string path,
                                                     std::optional<Json> body, Clock::time_point start) {
  auto reply = co_await send_checked(handle, std::move(method), std::move(path), std::move(body));
  if (!reply) co_return Err{std::move(reply.error())};
  co_return empty_result(start, 1);
}

}  // namespace

boost::asio::awaitable<Result<Json>> send_checked(const Handle& handle, std::string method, std::string path,
                                                  std::optional<Json> body) {
  HttpRequest request{.method = std::move(method),
                      .url = handle.http.base_url + path,
                      .basic_auth = std::pair(handle.http.user, handle.http.password)};
  // A content type is sent only along with a body.
  if (body) {
    request.body = compact_json(*body);
    request.headers.push_back("Content-Type: application/json");
  }
  auto reply = co_await send_request(handle.http.client, std::move(request));
  if (!reply) co_return Err{std::move(reply.error())};
  // Only the first line of the body is kept in the error message, after the status.
  if (!is_success(reply->status)) co_return Err{fmt::format("HTTP {}: {}", reply->status, first_line(reply->body))};
  // A blank body, as some DELETE replies have, gives null rather than a parse error.
  co_return parse_json_reply_or_null(reply->body);
}

boost::asio::awaitable<Result<std::shared_ptr<Handle>>> open(const ConnectionSettings& s) {
  // The user and the password are each filled in separately, only when empty.
  ConnectionSettings signed_in = s;
  if (signed_in.user.empty()) signed_in.user = kDefaultAccount.user;
  if (signed_in.password.empty()) signed_in.password = kDefaultAccount.password;
  auto endpoint = http_endpoint(signed_in);
  if (!endpoint) co_return Err{std::move(endpoint.error())};
  auto handle = std::make_shared<Handle>(Handle{std::move(*endpoint)});
  auto probe = co_await send_checked(*handle, "GET", "/api/overview", std::nullopt);
  if (!probe) co_return Err{std::move(probe.error())};
  co_return handle;
}

boost::asio::awaitable<Result<DbQueryResult>> run(const Handle& handle, std::string line, uint32_t max_rows,
                                                  std::string vhost_name, bool read_only) {
  auto start = Clock::now();
  auto [word, rest] = split_first_word(line);
  if (read_only) {
    // Read-only mode checks only the command word.
    if (auto refused = db_readonly::check_broker_command(word)) co_return Err{std::move(*refused)};
  }
  // The vhost is encoded as one path segment, so the vhost "/" becomes "%2F" and never splits the
  // path.
  const std::string vhost = encode_path_segment(vhost_name);
  auto queue_path = [&](std::string_view queue) { return "/api/queues/" + vhost + "/" + encode_path_segment(queue); };

  if (word == "publish") {
    auto [queue, payload] = split_first_word(rest);
    if (queue.empty() || payload.empty()) co_return Err{std::string("publish <queue> <payload>")};
    Json body = Json::object();
    body["routing_key"] = queue;
    body["payload"] = payload;
    body["payload_encoding"] = "string";
    body["properties"] = Json::object();
    // The message goes through the default exchange with the queue name as routing key, so it can
    // reach only the queue of that name.
    auto reply = co_await send_checked(handle, "POST", "/api/exchanges/" + vhost + "/amq.default/publish",
                                       std::move(body));
    if (!reply) co_return Err{std::move(reply.error())};
    const Json* routed = json_member(*reply, "routed");
    // A missing or false "routed" is an error, because the message reached no queue.
    if (!routed || *routed != true) co_return Err{std::string("not routed — does the queue exist?")};
    co_return empty_result(start, 1);
  }
  if (word == "purge") {
    if (rest.empty()) co_return Err{std::string("purge <queue>")};
    // DELETE on ".../contents" empties the queue but keeps it.
    co_return co_await change(handle, "DELETE", queue_path(rest) + "/contents", std::nullopt, start);
  }
  if (word == "create-queue") {
    if (rest.empty()) co_return Err{std::string("create-queue <name>")};
    Json body = Json::object();
    // The queue is created durable; nothing else is set.
    body["durable"] = true;
    co_return co_await change(handle, "PUT", queue_path(rest), std::move(body), start);
  }
  if (word == "delete-queue") {
    if (rest.empty()) co_return Err{std::string("delete-queue <name>")};
    co_return co_await change(handle, "DELETE", queue_path(rest), std::nullopt, start);
  }
  // An empty line lists the queues. In this branch every word but "exchanges" also lists queues.
  if (word.empty() || word == "queues" || word == "exchanges") {
    bool queues = word != "exchanges";
    auto reply = co_await send_checked(handle, "GET", (queues ? "/api/queues/" : "/api/exchanges/") + vhost,
                                       std::nullopt);
    if (!reply) co_return Err{std::move(reply.error())};
    if (queues) co_return listing({"queue", "messages", "state"}, *reply, max_rows, queue_row, start);
    co_return listing({"exchange", "type"}, *reply, max_rows, exchange_row, start);
  }
  // Any other word names a queue to peek at; the messages go back on it.
  Json body = Json::object();
  // Fewer than 50 are asked for when `max_rows` is smaller: `max_rows` 1000 fetches 50, and 10
  // fetches 10.
  body["count"] = std::min(max_rows, kPeekLimit);
  // Each fetched message is rejected with requeue, so it goes back on the queue.
  body["ackmode"] = "reject_requeue_true";
  body["encoding"] = "auto";
  body["truncate"] = kPeekTruncateBytes;
  auto reply = co_await send_checked(handle, "POST", queue_path(word) + "/get", std::move(body));
  if (!reply) co_return Err{std::move(reply.error())};
  // `count` already bounded the reply, so no limit is passed and the listing is never marked
  // truncated.
  co_return listing({"routing_key", "payload", "redelivered", "properties"}, *reply, UINT32_MAX, message_row, start);
}

boost::asio::awaitable<Result<std::vector<std::string>>> list_vhosts(const Handle& handle) {
  auto reply = co_await send_checked(handle, "GET", "/api/vhosts", std::nullopt);
  if (!reply) co_return Err{std::move(reply.error())};
  std::vector<std::string> names;
  // A reply that is not an array gives an empty list, not an error.
  if (!reply->is_array()) co_return names;
  for (const auto& vhost : *reply)
    if (const Json* name = json_member(vhost, "name"); name && name->is_string()) names.push_back(name->get<std::string>());
  co_return names;
}

boost::asio::awaitable<Result<std::vector<DbTableInfo>>> list_queues(const Handle& handle, std::string vhost) {
  auto reply = co_await send_checked(handle, "GET", "/api/queues/" + encode_path_segment(vhost), std::nullopt);
  if (!reply) co_return Err{std::move(reply.error())};
  std::vector<DbTableInfo> queues;
  if (!reply->is_array()) co_return queues;
  for (const auto& queue : *reply) {
    const Json* name = json_member(queue, "name");
    // Entries with no name, or an empty one, are left out.
    if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    int64_t count = -1;
    // -1 marks an unknown count. It covers a missing or non-integer count, and an unsigned one
    // above INT64_MAX.
    if (const Json* messages = json_member(queue, "messages"); messages && messages->is_number_integer()) {
      if (messages->is_number_unsigned()) {
        auto n = messages->get<uint64_t>();
        if (n <= static_cast<uint64_t>(INT64_MAX)) count = static_cast<int64_t>(n);
      } else {
        count = messages->get<int64_t>();
      }
    }
    queues.push_back(DbTableInfo{.name = name->get<std::string>(), .row_count = count});
  }
  std::stable_sort(queues.begin(), queues.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  co_return queues;
}

// The same four names as the peek listing's columns, each nullable and with no type.
std::vector<DbColumnInfo> message_columns() {
  std::vector<DbColumnInfo> columns;
  for (const char* name : {"routing_key", "payload", "redelivered", "properties"})
    columns.push_back(DbColumnInfo{.name = name, .nullable = true});
  return columns;
}

}  // namespace korvane::db::rabbitmq
