#include "tools/data_tools.h"

#include <cstdint>
#include <optional>
#include <string>

#include "tools/gui_control.h"
#include "tools/terminal_tools.h"

namespace korvane::mcp::tools {

namespace asio = boost::asio;

namespace {

// A missing required argument of these tools is the tool's failure, not an
// invalid request.
Result<std::string, ToolError> required(const Json& arguments, const char* key) {
  auto value = arg_optional_str(arguments, key);
  if (!value) return Err{ToolError::failed(std::string(key) + " is required")};
  return std::move(value).value();
}

// Sets `key` when the argument is a string; otherwise the key is left out.
void add_optional(Json& params, const Json& arguments, const char* key) {
  if (auto value = arg_optional_str(arguments, key)) params[key] = std::move(value).value();
}

// maxRows counts only as a JSON integer that fits 64 signed bits; its value,
// zero and negative ones included, is the application's to judge.
std::optional<int64_t> max_rows(const Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find("maxRows");
  if (it == arguments.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<int64_t>();
}

// A data method passed on to the application; that the application cannot
// be reached is said of its data connections, which is what was asked for.
asio::awaitable<ToolResult> passed_on_data(std::string method, Json params, const CallStop& stop) {
  auto result = co_await passed_on(std::move(method), std::move(params), stop);
  if (!result && result.error().message == gui_control::kNotReachable) {
    co_return Err{ToolError::failed(
        "Korvane's data connections aren't reachable. Open the Korvane app and enable Settings \u2192 Security "
        "\u2192 \u201cAgent in Terminal\u201d, which lets the agent reach the app's saved data connections too.")};
  }
  co_return result;
}

}  // namespace

asio::awaitable<ToolResult> data_list(const ToolCall& call) {
  co_return co_await passed_on_data("data.list", Json::object(), call.stop);
}

asio::awaitable<ToolResult> data_tables(const ToolCall& call) {
  auto host_id = required(call.arguments, "hostId");
  if (!host_id) co_return Err{std::move(host_id).error()};
  Json params = Json::object();
  params["hostId"] = std::move(host_id).value();
  add_optional(params, call.arguments, "database");
  co_return co_await passed_on_data("data.tables", std::move(params), call.stop);
}

asio::awaitable<ToolResult> data_schema(const ToolCall& call) {
  auto host_id = required(call.arguments, "hostId");
  if (!host_id) co_return Err{std::move(host_id).error()};
  auto table = required(call.arguments, "table");
  if (!table) co_return Err{std::move(table).error()};
  Json params = Json::object();
  params["hostId"] = std::move(host_id).value();
  params["table"] = std::move(table).value();
  add_optional(params, call.arguments, "schema");
  add_optional(params, call.arguments, "database");
  co_return co_await passed_on_data("data.schema", std::move(params), call.stop);
}

asio::awaitable<ToolResult> data_query(const ToolCall& call) {
  auto host_id = required(call.arguments, "hostId");
  if (!host_id) co_return Err{std::move(host_id).error()};
  auto query = required(call.arguments, "query");
  if (!query) co_return Err{std::move(query).error()};
  Json params = Json::object();
  params["hostId"] = std::move(host_id).value();
  params["query"] = std::move(query).value();
  add_optional(params, call.arguments, "database");
  if (auto rows = max_rows(call.arguments)) params["maxRows"] = *rows;
  co_return co_await passed_on_data("data.query", std::move(params), call.stop);
}

}  // namespace korvane::mcp::tools
