// The JSON value of the MCP server: objects keep their members in insertion
// order, in parsed input and in output alike.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "util/result.h"

namespace korvane::mcp {

using Json = nlohmann::ordered_json;

// Two-space indented text without a final line feed, UTF-8 written as it is;
// fails with the writer's message (for strings that are not UTF-8).
Result<std::string> pretty(const Json& value);

}  // namespace korvane::mcp
