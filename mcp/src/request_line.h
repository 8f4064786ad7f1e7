// The JSON-RPC 2.0 lines of the request loop: one request read from a line,
// one reply written as a line.
#pragma once

#include <cstdint>
#include <functional>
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

// The reply to the request `id` (JSON text, as id_text gives it): jsonrpc,
// id, then result or error, as one compact line with its LF. It goes out
// through `write` in pieces as it is serialised and is never whole in
// memory: a tool's answer may run to tens of megabytes. False once a write
// has failed.
bool write_reply(std::string_view id, Outcome outcome, const std::function<bool(std::string_view)>& write);

}  // namespace korvane::mcp
