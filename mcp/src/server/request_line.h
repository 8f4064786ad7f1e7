// The JSON-RPC 2.0 lines of the request loop: one request read from a line,
// one reply written as a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "server/json.h"

namespace korvane::mcp {

// Deeper request lines are refused as bad JSON.
inline constexpr int kMaxNesting = 127;

// The longest request line served: room for an sftp_put of 48 MiB in base64
// with its envelope. A longer line is answered with an error and skipped
// without being held.
inline constexpr size_t kMaxRequestLine = size_t{64} << 20;

// The most JSON values one request may hold. Each costs 16 to 48 bytes once
// parsed against as little as 2 bytes of the line, so without a bound a line
// of "[0,0,..." would cost many times its size; no tool takes more than a
// short list.
inline constexpr size_t kMaxRequestValues = 1'000'000;

inline constexpr int64_t kInvalidRequest = -32600;

struct RpcError {
  int64_t code;
  std::string message;
};
using Outcome = std::variant<Json, RpcError>;

// A request line read as one JSON value.
struct ParsedLine {
  Json value;
  // The top-level "id" as the line wrote it when the value holds it only
  // approximately or not at all (a fraction, an exponent, a number beyond
  // what a double holds); empty otherwise.
  std::string id_token;
};

// A line that is not one JSON value: the parser's description of the fault.
struct BadJson {
  std::string description;
};

// Exactly one JSON value; a line that is not one, or nests deeper than
// kMaxNesting; or a line to answer with an error of its own (more than
// kMaxRequestValues values).
std::variant<ParsedLine, BadJson, RpcError> parse_line(std::string_view text);

// The request's id as JSON text for the reply: a number the JSON value holds
// only approximately (an integer beyond 64 bits, a fraction, an exponent, an
// overflow) exactly as the line wrote it, so the client can match the reply;
// any other id as the value writes it.
std::string id_text(const ParsedLine& line);

// The reply to the request `id` (JSON text, as id_text gives it): jsonrpc,
// id, then result or error, as one compact line with its LF. It goes out
// through `write` in pieces as it is serialised and is never whole in
// memory: a tool's answer may run to tens of megabytes. False once a write
// has failed.
bool write_reply(std::string_view id, Outcome outcome, const std::function<bool(std::string_view)>& write);

}  // namespace korvane::mcp
