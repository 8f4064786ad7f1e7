// How the remote shell reads the words of a command line the policy passes.
// sshd runs the line as `SHELL -c LINE` with the account's login shell,
// which the policy does not know: a word passes only when bash, dash, zsh,
// ksh, fish and tcsh all hand it to the program unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::mcp::rules {

// Why one of those shells would read `word` (a word of the line, split at
// spaces, with no quotes, escapes, $, braces or glob characters left in it)
// otherwise than as itself, naming the word and the shell's rule; none when
// every one passes it on as it is.
std::optional<std::string> shell_reading(std::string_view word);

// The same for the line's first word, which the shells also read as their
// own options ("-c") or as a history substitution (tcsh's "^old^new").
std::optional<std::string> shell_reading_of_first(std::string_view word);

}  // namespace korvane::mcp::rules
