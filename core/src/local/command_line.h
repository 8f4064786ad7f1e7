// What a local terminal runs: the program and arguments taken from the GUI's
// command line, and the environment that makes known shells report their
// current directory (OSC 9;9) with every prompt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::local {

struct ShellCommand {
  std::string program;  // the first word, looked up on PATH without a slash
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> environment;  // set over the library's own
};

// The command when given and not empty, else $SHELL, else /bin/bash; split
// at (Unicode) whitespace with no quoting; TERM and the prompt hook added.
ShellCommand shell_command(const std::optional<std::string>& command);

// "bash", "cmd", "pwsh", ...: the program's last path component (split at
// '/' and '\'), ASCII-lower-cased, without one trailing ".exe".
std::string shell_kind(std::string_view program);

}  // namespace korvane::local
