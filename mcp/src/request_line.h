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

// The request's id as JSON text for the reply: a number that the JSON value
// holds only approximately (an integer beyond 64 bits, a fraction, an
// exponent) exactly as `text`, the line parse_line read, wrote it, so the
// client can match the reply; any other id as the value writes it.
std::string id_text(const Json& request, std::string_view text);

// jsonrpc, id (JSON text, as id_text gives it), then result or error: one
// compact line.
std::string reply_line(std::string_view id, Outcome outcome);

}  // namespace korvane::mcp
