// The frame of the MCP server's tools: the catalogue that "tools/list"
// returns, the dispatch of "tools/call" by tool name, the tool error and the
// readers of tool arguments that every tool shares.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "json.h"
#include "sessions.h"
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

namespace tools {

// The 22 tools with their descriptions and input schemas, built afresh.
Json list();

// Runs the tool `name` (exact, case-sensitive) and returns its text.
boost::asio::awaitable<ToolResult> call(std::string name, Json arguments, const Inventory& inventory,
                                        SessionStore& store);

// Tool hosts_list: {"hosts": [...]} with every host's view without secrets.
ToolResult hosts_list(const Inventory& inventory);

// Tool generate_password: {"password": ...} of the length the arguments ask
// for (a plain non-negative integer, else 20), kept within 8 to 128.
ToolResult generate_password(const Json& arguments);

}  // namespace tools

// A required string argument; absent or not a string gives "missing '<key>'".
Result<std::string, ToolError> arg_str(const Json& arguments, std::string_view key);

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
