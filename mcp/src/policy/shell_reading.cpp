#include "policy/shell_reading.h"

#include <fmt/format.h>

#include <cstdint>

#include "text_helpers.h"
#include "unicode_text.h"

namespace korvane::mcp::rules {

namespace {

// bash expands "~" after the "=" and each ":" of an argument shaped like an
// assignment (NAME=value or NAME+=value), as it does in a real one.
bool bash_assignment_tilde(std::string_view word) {
  if (word.empty() || !(is_ascii_alpha(word[0]) || word[0] == '_')) return false;
  size_t name_end = 1;
  while (name_end < word.size() && (is_ascii_alnum(word[name_end]) || word[name_end] == '_')) ++name_end;
  std::string_view rest = word.substr(name_end);
  if (rest.starts_with("+=")) rest.remove_prefix(1);
  if (!rest.starts_with('=')) return false;
  for (size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == '~' && (rest[i - 1] == '=' || rest[i - 1] == ':')) return true;
  }
  return false;
}

// tcsh reads "!" as a history reference unless a blank, "=" or "(" follows
// it, or the word ends there.
bool tcsh_history(std::string_view word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '!' && i + 1 < word.size() && word[i + 1] != '=') return true;
  }
  return false;
}

// fish skips what its locale calls white space before each word, and
// glibc's locales call every Unicode white space so but the no-break ones
// (U+00A0, U+2007, U+202F); a word that begins with one (U+3000, U+2003)
// reaches the program without it, or not at all. None for other words.
std::optional<char32_t> space_fish_skips(std::string_view word) {
  char32_t first = 0;
  each_code_point(word, [&](char32_t c) {
    first = c;
    return false;
  });
  if (!is_unicode_space(first) || first == 0xA0 || first == 0x2007 || first == 0x202F) return std::nullopt;
  return first;
}

// What becomes of a word a shell reads otherwise, by the rule that reads it.
constexpr std::string_view kAnotherWord = "so the program would receive another word";

std::string refused(std::string_view word, std::string_view rule) {
  return fmt::format("the word {}: {}", word, rule);
}

}  // namespace

std::optional<std::string> shell_reading(std::string_view word) {
  if (word.find('#') != std::string_view::npos) {
    return refused(word, "tcsh starts a comment at # even inside a word (bash, dash, zsh, ksh and fish at a word's "
                         "start), so the program would not receive it or the words after it");
  }
  if (const auto space = space_fish_skips(word)) {
    return refused(word, fmt::format("fish drops the white space U+{:04X} that begins it, so the program would "
                                     "receive another word or none",
                                     static_cast<uint32_t>(*space)));
  }
  if (word.starts_with('~')) {
    return refused(word, fmt::format("the shells expand ~ at a word's start (to a home folder; ~+ and ~- to working "
                                     "folders), {}",
                                     kAnotherWord));
  }
  if (bash_assignment_tilde(word)) {
    return refused(word, fmt::format("bash expands ~ after = and : in a word shaped like an assignment, {}",
                                     kAnotherWord));
  }
  if (word.starts_with('=') && word.size() > 1) {
    return refused(word, fmt::format("zsh reads a word that begins with = as the path of the command it names (tcsh "
                                     "=N as a folder of its stack), {}",
                                     kAnotherWord));
  }
  if (tcsh_history(word)) {
    return refused(word, "tcsh reads ! followed by a character other than = as a history reference");
  }
  if (word == "%self") return refused(word, "fish reads %self as its own process number");
  return std::nullopt;
}

std::optional<std::string> shell_reading_of_first(std::string_view word) {
  if (word.starts_with('-')) return refused(word, "a line that begins with - is read by the shell as its own options");
  if (word.starts_with('^')) return refused(word, "tcsh reads a line that begins with ^ as a history substitution");
  return shell_reading(word);
}

}  // namespace korvane::mcp::rules
