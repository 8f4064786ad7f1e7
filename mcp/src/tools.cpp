/*
 * Dispatches "tools/call" by exact tool name and supplies the argument readers and result writer
 * that the tool handlers share. Every reader goes through argument(), which treats arguments that
 * are not an object as holding no keys, so a malformed argument object reads the same as missing
 * arguments. Names listed in kNotInThisBuild get a Failed error saying so, and any other unknown
 * name gets NoSuchTool. hosts_list and generate_password are implemented here; the other handlers
 * live in the session and terminal tool files.
 */
#include "tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "crypto/password.h"
#include "session_tools.h"
#include "terminal_tools.h"

namespace korvane::mcp {

namespace {

// Tools of the catalogue whose work this build does not carry yet; a call
// gets a tool failure that says so rather than "no such tool".
constexpr std::array<std::string_view, 7> kNotInThisBuild = {
    "sftp_list", "sftp_get", "sftp_put", "data_list", "data_tables", "data_schema", "data_query",
};

// generate_password clamps any requested length into these bounds.
constexpr uint64_t kDefaultPasswordLength = 20;
constexpr uint64_t kMinPasswordLength = 8;
constexpr uint64_t kMaxPasswordLength = 128;

// The bounds are doubles because run_timeout clamps the double it reads from JSON before
// converting it.
constexpr uint64_t kDefaultTimeout = 120;
constexpr double kMinTimeout = 5;
constexpr double kMaxTimeout = 3600;

// The argument under `key`, or none when the arguments are not an object.
const Json* argument(const Json& arguments, std::string_view key) {
  // A null or array `arguments` behaves as if every key were absent.
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(std::string(key));
  return it == arguments.end() ? nullptr : &*it;
}

std::optional<uint8_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// Accepts a 45-character "urn:uuid:" form or a 38-character braced form, each holding the
// 36-character hyphenated body, or a bare 36- or 32-character body. A braced simple form (34
// characters) is not unwrapped and fails the length check.
std::optional<boost::uuids::uuid> parse_uuid(std::string_view text) {
  std::string_view body = text;
  if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    body = text.substr(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    body = text.substr(1, 36);
  }
  const bool hyphenated = body.size() == 36;
  if (!hyphenated && body.size() != 32) return std::nullopt;
  boost::uuids::uuid id{};
  size_t nibble = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    // Hyphens must sit at 8, 13, 18 and 23, the 8-4-4-4-12 layout.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (body[i] != '-') return std::nullopt;
      continue;
    }
    auto digit = hex_digit(body[i]);
    if (!digit) return std::nullopt;
    // `nibble` counts hex digits only, high nibble first: "a1" gives 0x0a and then 0xa1, and 32
    // digits fill the 16 bytes.
    id.data[nibble / 2] = static_cast<uint8_t>(id.data[nibble / 2] << 4 | *digit);
    ++nibble;
  }
  return id;
}

}  // namespace

// An empty string counts as present; only absence or a non-string gives the error.
Result<std::string, ToolError> arg_str(const Json& arguments, std::string_view key) {
  const Json* value = argument(arguments, key);
  if (!value || !value->is_string()) return Err{ToolError::invalid_args(fmt::format("missing '{}'", key))};
  return value->get<std::string>();
}

Result<boost::uuids::uuid, ToolError> arg_uuid(const Json& arguments, std::string_view key) {
  auto text = arg_str(arguments, key);
  if (!text) return Err{std::move(text).error()};
  auto id = parse_uuid(*text);
  // The message says "session id" whatever the key, including "tunnel".
  if (!id) return Err{ToolError::invalid_args(fmt::format("'{}' is not a valid session id", key))};
  return *id;
}

// A non-negative value held as a signed integer also counts; a float value passes neither test, so
// 30.0 returns none.
std::optional<uint64_t> arg_plain_unsigned(const Json& arguments, std::string_view key) {
  const Json* value = argument(arguments, key);
  if (value && value->is_number_unsigned()) return value->get<uint64_t>();
  if (value && value->is_number_integer() && value->get<int64_t>() >= 0) return static_cast<uint64_t>(value->get<int64_t>());
  return std::nullopt;
}

// For example, 7.9 becomes 7, -3 becomes 0 and then 5, 10000 becomes 3600, and the string "30"
// gives the default 120.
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

ToolResult hosts_list(const Inventory& inventory) {
  Json hosts = Json::array();
  for (const auto& host : inventory.hosts) hosts.push_back(host.redacted());
  return pretty_result(Json{{"hosts", std::move(hosts)}});
}

// For example, 3 becomes 8, 500 becomes 128, and 30.0 or a missing length gives 20.
ToolResult generate_password(const Json& arguments) {
  uint64_t length = arg_plain_unsigned(arguments, "length").value_or(kDefaultPasswordLength);
  length = std::clamp(length, kMinPasswordLength, kMaxPasswordLength);
  auto password = crypto::generate_password(length);
  if (!password) return Err{ToolError::failed(std::move(password).error())};
  return pretty_result(Json{{"password", std::move(password).value()}});
}

// Names are compared in sequence with exact, case-sensitive equality, and the arguments are passed
// on unchecked for the handler to read.
boost::asio::awaitable<ToolResult> call(std::string name, Json arguments, const Inventory& inventory,
                                        SessionStore& store) {
  if (name == "hosts_list") co_return hosts_list(inventory);
  if (name == "generate_password") co_return generate_password(arguments);
  if (name == "ssh_exec") co_return co_await ssh_exec(arguments, inventory);
  if (name == "session_open") co_return co_await session_open(arguments, inventory, store);
  if (name == "session_exec") co_return co_await session_exec(arguments, inventory, store);
  if (name == "session_close") co_return co_await session_close(arguments, store);
  if (name == "session_list") co_return session_list(store);
  if (name == "tunnel_open") co_return co_await tunnel_open(arguments, inventory, store);
  if (name == "tunnel_close") co_return co_await tunnel_close(arguments, store);
  if (name == "tunnel_list") co_return tunnel_list(store);
  if (name == "terminal_sessions") co_return co_await terminal_sessions();
  if (name == "terminal_hosts") co_return co_await terminal_hosts();
  if (name == "terminal_open") co_return co_await terminal_open(arguments);
  if (name == "terminal_run") co_return co_await terminal_run(arguments);
  if (name == "terminal_run_many") co_return co_await terminal_run_many(arguments);
  // Unfinished names are checked only after every implemented name, so they can never shadow a
  // real handler.
  if (std::find(kNotInThisBuild.begin(), kNotInThisBuild.end(), name) != kNotInThisBuild.end()) {
    co_return Err{ToolError::failed(fmt::format("the tool {} is not available in this build", name))};
  }
  co_return Err{ToolError::no_such_tool()};
}

}  // namespace tools

}  // namespace korvane::mcp
