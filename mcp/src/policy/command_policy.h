// The allowlist test behind a host's command policy. Commands reach a remote
// shell, so it refuses anything a shell would read as more than one plain
// command, or in any of the login shells as other words than it read; it
// finds the program actually run (also behind sudo or doas), and refuses
// programs and arguments that run other commands, write files or open
// shells, before it compares the whole line with the host's list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::mcp {

// True when `command` passes every refusal and matches an entry of
// `cmd_allow`: an entry "ls" matches "ls" and "ls ..." (one space after it),
// an entry ending in "$" ("ls$") only the exact line before the "$".
bool command_allowed(std::string_view command, const std::vector<std::string>& cmd_allow);

// Why command_allowed refuses `command`: the rule that refused it ("`uniq`:
// its second operand is an output file"), or that no entry lists it; none
// when it is allowed.
std::optional<std::string> command_refusal(std::string_view command, const std::vector<std::string>& cmd_allow);

// The words the policy reads in `command`: split at spaces, the program
// first. The remote shell hands the program the same words when the line
// passes (policy/shell_reading.h).
std::vector<std::string_view> command_words(std::string_view command);

}  // namespace korvane::mcp
