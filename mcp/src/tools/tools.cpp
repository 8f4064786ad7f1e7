/*
 * Helpers shared by the tool handlers, plus the catalogue's listing, dispatch by name and two
 * tools that need no connection. The argument readers give nothing or an invalid-arguments error
 * when the arguments are not an object, the key is absent or the value has the wrong JSON type.
 * list() renders each catalogue() entry with an input schema built from its declared arguments.
 * call() finds the tool by name and awaits its handler with one ToolCall that bundles the
 * arguments, inventory, session store and stop.
 */
#include "tools/tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "crypto/password.h"
#include "ssh/host.h"

namespace korvane::mcp {

namespace {

// Requested lengths are clamped to this range: 4 becomes 8, and 500 becomes 128.
constexpr uint64_t kDefaultPasswordLength = 20;
constexpr uint64_t kMinPasswordLength = 8;
constexpr uint64_t kMaxPasswordLength = 128;

constexpr uint64_t kDefaultTimeout = 120;
constexpr double kMinTimeout = 5;
constexpr double kMaxTimeout = 3600;

// The argument under `key`, or none when the arguments are not an object.
const Json* argument(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(std::string(key));
  return it == arguments.end() ? nullptr : &*it;
}

}  // namespace

// An absent key and a non-string value both give the same "missing" error.
Result<std::string, ToolError> arg_str(const Json& arguments, std::string_view key) {
  auto value = arg_optional_str(arguments, key);
  if (!value) return Err{ToolError::invalid_args(fmt::format("missing '{}'", key))};
  return std::move(value).value();
}

std::optional<std::string> arg_optional_str(const Json& arguments, std::string_view key) {
  const Json* value = argument(arguments, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The error names the key as a session id, whatever the key is.
Result<boost::uuids::uuid, ToolError> arg_uuid(const Json& arguments, std::string_view key) {
  auto text = arg_str(arguments, key);
  if (!text) return Err{std::move(text).error()};
  auto id = ssh::parse_uuid(*text);
  if (!id) return Err{ToolError::invalid_args(fmt::format("'{}' is not a valid session id", key))};
  return *id;
}

// Only non-negative integers count: -1, 1.5 and "3" all give none, so callers fall back to their
// default.
std::optional<uint64_t> arg_plain_unsigned(const Json& arguments, std::string_view key) {
  const Json* value = argument(arguments, key);
  if (value && value->is_number_unsigned()) return value->get<uint64_t>();
  if (value && value->is_number_integer() && value->get<int64_t>() >= 0) return static_cast<uint64_t>(value->get<int64_t>());
  return std::nullopt;
}

uint64_t run_timeout(const Json& arguments) {
  const Json* value = argument(arguments, "timeoutSeconds");
  if (!value || !value->is_number()) return kDefaultTimeout;
  double seconds = std::max(0.0, std::trunc(value->get<double>()));
  return static_cast<uint64_t>(std::clamp(seconds, kMinTimeout, kMaxTimeout));
}

ToolResult pretty_result(const Json& value) {
  auto text = pretty(value);
  if (!text) return Err{ToolError::failed(std::move(text).error())};
  return std::move(text).value();
}

namespace tools {

namespace {

// Each declared argument becomes a property carrying its type, its optional enum, string items for
// arrays, and its description. Required arguments are also listed by name.
Json schema_of(const Tool& tool) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& arg : tool.arguments) {
    Json a = Json::object();
    a["type"] = arg.type;
    if (!arg.enum_values.empty()) a["enum"] = arg.enum_values;
    if (arg.string_items) a["items"] = Json{{"type", "string"}};
    a["description"] = arg.description;
    properties[arg.name] = std::move(a);
    if (arg.required) required.push_back(arg.name);
  }
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  // An empty list is never sent: the key is left out instead.
  if (!required.empty()) schema["required"] = std::move(required);
  // The schema tells clients that no keys other than the listed properties are accepted.
  schema["additionalProperties"] = false;
  return schema;
}

}  // namespace

Json list() {
  Json tools = Json::array();
  for (const auto& tool : catalogue()) {
    Json t = Json::object();
    t["name"] = tool.name;
    t["description"] = tool.description;
    t["inputSchema"] = schema_of(tool);
    tools.push_back(std::move(t));
  }
  return tools;
}

// An unknown name is a no-such-tool error. A catalogue entry without a handler fails with a
// message instead of being hidden from list().
boost::asio::awaitable<ToolResult> call(std::string name, Json arguments, const Inventory& inventory,
                                        SessionStore& store, const CallStop& stop) {
  const auto& tools = catalogue();
  auto tool = std::find_if(tools.begin(), tools.end(), [&](const Tool& t) { return name == t.name; });
  if (tool == tools.end()) co_return Err{ToolError::no_such_tool()};
  if (!tool->handler) {
    co_return Err{ToolError::failed(fmt::format("the tool {} is not available in this build", name))};
  }
  co_return co_await tool->handler(ToolCall{arguments, inventory, store, stop});
}

boost::asio::awaitable<ToolResult> hosts_list(const ToolCall& call) {
  // An unreadable inventory fails with the read error rather than listing no hosts.
  if (call.inventory.unreadable) {
    co_return Err{ToolError::failed("no hosts: the host inventory could not be read: " + *call.inventory.unreadable)};
  }
  Json hosts = Json::array();
  for (const auto& host : call.inventory.hosts) hosts.push_back(host.redacted());
  co_return pretty_result(Json{{"hosts", std::move(hosts)}});
}

boost::asio::awaitable<ToolResult> generate_password(const ToolCall& call) {
  // An absent, negative or non-integer length means 20, and any length is then held between 8 and
  // 128.
  uint64_t length = arg_plain_unsigned(call.arguments, "length").value_or(kDefaultPasswordLength);
  length = std::clamp(length, kMinPasswordLength, kMaxPasswordLength);
  auto password = crypto::generate_password(length);
  if (!password) co_return Err{ToolError::failed(std::move(password).error())};
  co_return pretty_result(Json{{"password", std::move(password).value()}});
}

}  // namespace tools

}  // namespace korvane::mcp
