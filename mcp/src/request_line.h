// The JSON-RPC 2.0 lines of the request loop: one request read from a line,
// one reply written as a line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "json.h"

namespace korvane::mcp {

// Deeper request lines are refused as bad JSON.
inline constexpr int kMaxNesting = 127;

struct RpcError {
  int64_t code;
  std::string message;
};
using Outcome = std::variant<Json, RpcError>;

// Exactly one JSON value, or the parser's description of the fault.
std::variant<Json, std::string> parse_line(std::string_view text);

// jsonrpc, id, then result or error: one compact line.
std::string reply_line(const Json& id, Outcome outcome);

}  // namespace korvane::mcp
