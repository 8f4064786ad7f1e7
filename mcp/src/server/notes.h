// Notes on standard error: plain lines, no level, no time stamp. Standard
// output is the protocol's alone.
#pragma once

#include <string_view>

namespace korvane::mcp {

// Writes `line` and a line feed in one write, so that lines of concurrent
// writers never interleave.
void note(std::string_view line);

}  // namespace korvane::mcp
