/*
 * Turns an optional command line into the program, arguments and extra environment for a local
 * shell. An empty or absent command falls back to $SHELL, then to /bin/bash. The line is split on
 * Unicode white space with no quoting rules, and the shell's kind picks a hook that makes bash,
 * cmd or PowerShell emit an escape sequence carrying the current directory with each prompt.
 */
#include "local/command_line.h"

#include <cstdint>
#include <cstdlib>

namespace korvane::local {

namespace {

// Set as PROMPT_COMMAND, so bash prints the sequence with $PWD before every prompt.
constexpr const char* kBashPromptCommand = R"(printf '\033]9;9;%s\007' "$PWD")";
// Prepended to the user's PROMPT, or to $P$G when PROMPT is unset.
constexpr const char* kCmdPromptPrefix = R"($E]9;9;$P$E\)";
// Keeps the existing prompt function, then defines one that writes the sequence with the current
// file-system path followed by the old prompt's text, or "PS <path>> " when there was none.
constexpr const char* kPowerShellPrompt =
    "$global:__KorvanePrompt = $function:prompt; function global:prompt { "
    "$p = $executionContext.SessionState.Path.CurrentFileSystemLocation.ProviderPath; "
    "$s = if ($global:__KorvanePrompt) { & $global:__KorvanePrompt } else { 'PS ' + $p + '> ' }; "
    "([char]27) + ']9;9;' + $p + ([char]7) + $s }";

// ASCII tab through carriage return, space, and the Unicode white-space code points; anything else
// ends no word.
bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The length of the UTF-8 sequence at `text[i]` and its code point; a byte
// that starts no valid sequence counts as one non-space character.
std::pair<size_t, uint32_t> next_character(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(i);
  // Classifies the lead byte: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4. Continuation
  // bytes and 0xF8 and above give 0 and are treated as invalid.
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return {1, 0xFFFD};
  // 0x7F >> length keeps the lead byte's payload bits (0x1F, 0x0F, 0x07). For C3 A9: 0xC3 & 0x1F =
  // 3, then (3 << 6) | 0x29 = 0xE9.
  uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {1, 0xFFFD};
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  return {length, c};
}

// Runs of white space separate words, and leading or trailing space adds no empty word. Invalid
// bytes are kept in words as they are.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < line.size();) {
    auto [length, c] = next_character(line, i);
    if (is_white_space(c)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(line.substr(i, length));
    }
    i += length;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace

// Keeps the last path component, lowercases ASCII letters and drops ".exe":
// "C:\Tools\PowerShell.EXE" gives "powershell" and "/usr/bin/bash" gives "bash".
std::string shell_kind(std::string_view program) {
  const size_t cut = program.find_last_of("/\\");
  std::string kind(cut == std::string_view::npos ? program : program.substr(cut + 1));
  for (char& c : kind) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (kind.ends_with(".exe")) kind.resize(kind.size() - 4);
  return kind;
}

ShellCommand shell_command(const std::optional<std::string>& command) {
  std::string line;
  if (command && !command->empty()) {
    line = *command;
  } else if (const char* shell = std::getenv("SHELL")) {
    line = shell;
  } else {
    line = "/bin/bash";
  }

  ShellCommand result;
  auto words = split_words(line);
  // A line of white space only yields no words; it is then used unsplit as the program.
  if (words.empty()) {
    result.program = line;
  } else {
    result.program = std::move(words.front());
    result.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  }

  result.environment.emplace_back("TERM", "xterm-256color");
  const std::string kind = shell_kind(result.program);
  if (kind == "bash") {
    result.environment.emplace_back("PROMPT_COMMAND", kBashPromptCommand);
  } else if (kind == "cmd") {
    const char* prompt = std::getenv("PROMPT");
    result.environment.emplace_back("PROMPT", std::string(kCmdPromptPrefix) + (prompt ? prompt : "$P$G"));
  } else if ((kind == "powershell" || kind == "pwsh") && result.args.empty()) {
    result.args = {"-NoExit", "-Command", kPowerShellPrompt};
  }
  return result;
}

}  // namespace korvane::local
