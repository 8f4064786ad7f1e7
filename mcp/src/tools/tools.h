// The frame of the MCP server's tools: one record per tool (name,
// description, arguments, handler) from which both the catalogue that
// "tools/list" returns and the dispatch of "tools/call" are derived, the tool
// error and the readers of tool arguments that every tool shares.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/config.h"
#include "hosts/sessions.h"
#include "server/call_stop.h"
#include "server/json.h"
#include "util/result.h"

namespace korvane::mcp {

// How a tool fails; the request loop answers NoSuchTool with -32601,
// InvalidArgs with -32602 and Failed with a tool result marked as an error.
struct ToolError {
  enum class Kind { NoSuchTool, InvalidArgs, Failed };
  Kind kind;
  std::string message;  // empty for NoSuchTool

  static ToolError no_such_tool() { return {Kind::NoSuchTool, {}}; }
  static ToolError invalid_args(std::string m) { return {Kind::InvalidArgs, std::move(m)}; }
  static ToolError failed(std::string m) { return {Kind::Failed, std::move(m)}; }
};

using ToolResult = Result<std::string, ToolError>;

// What a tool's handler is given; all of it outlives the handler's run.
struct ToolCall {
  const Json& arguments;
  const Inventory& inventory;
  SessionStore& store;
  // Set when the client cancels the call or the server's input ends: a
  // command being run is ended then.
  const CallStop& stop;
};

using ToolHandler = boost::asio::awaitable<ToolResult> (*)(const ToolCall& call);

// One argument of a tool's input schema.
struct ToolArgument {
  const char* name;
  const char* type;
  const char* description;
  bool required = false;
  std::vector<const char*> enum_values = {};
  bool string_items = false;  // an array whose items are strings
};

// Everything about one tool. The assistant learns of a tool only through its
// description and arguments; nothing checks a call against them.
struct Tool {
  const char* name;
  const char* description;
  std::vector<ToolArgument> arguments;
  // None for a tool whose work this build does not carry: a call gets a tool
  // failure that says so rather than "no such tool".
  ToolHandler handler;
};

namespace tools {

// Every tool, in the order the assistant sees them.
const std::vector<Tool>& catalogue();

// The tools with their descriptions and input schemas, built afresh.
Json list();

// Runs the tool `name` (exact, case-sensitive) and returns its text.
boost::asio::awaitable<ToolResult> call(std::string name, Json arguments, const Inventory& inventory,
                                        SessionStore& store, const CallStop& stop);

// Tool hosts_list: {"hosts": [...]} with every host's view without secrets.
boost::asio::awaitable<ToolResult> hosts_list(const ToolCall& call);

// Tool generate_password: {"password": ...} of the length the arguments ask
// for (a plain non-negative integer, else 20), kept within 8 to 128.
boost::asio::awaitable<ToolResult> generate_password(const ToolCall& call);

}  // namespace tools

// A required string argument; absent or not a string gives "missing '<key>'".
Result<std::string, ToolError> arg_str(const Json& arguments, std::string_view key);

// An optional string argument; absent when it is not a string.
std::optional<std::string> arg_optional_str(const Json& arguments, std::string_view key);

// A required UUID argument in the simple, hyphenated, braced or "urn:uuid:"
// form, either letter case.
Result<boost::uuids::uuid, ToolError> arg_uuid(const Json& arguments, std::string_view key);

// An optional argument that counts only as a plain non-negative integer (no
// fraction, exponent or minus sign: 30.0, 3e1, -1 and "30" do not).
std::optional<uint64_t> arg_plain_unsigned(const Json& arguments, std::string_view key);

// Seconds from timeoutSeconds: 120 unless a number; truncated, then kept
// within 5 to 3600.
uint64_t run_timeout(const Json& arguments);

// A tool's JSON result as its text; a writer failure is the tool's failure.
ToolResult pretty_result(const Json& value);

}  // namespace korvane::mcp
