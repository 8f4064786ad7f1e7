// Reads a program's words as its getopt would, with the options its record
// lists, and refuses what the record refuses.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "policy/program_rules.h"

namespace korvane::mcp::rules {

// Why `arguments` are refused once read with the options of `rules` and
// then its check; none when they pass. Programs with a grammar of their own
// that comes down to options (tar's first word) end here too.
std::optional<std::string> options_then_check(const ProgramRules& rules, std::span<const std::string_view> arguments);

}  // namespace korvane::mcp::rules
