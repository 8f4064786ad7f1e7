// The word lists the command policy keeps (options, verbs, programs: space
// separated), and what it asks of a command's words.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace korvane::mcp::rules {

// Calls `each(word)` for every space-separated word of `list`, the form in
// which the records list options and names (or for every non-empty item
// between `separator`s).
template <class Each>
void for_each_word(std::string_view list, Each&& each, char separator = ' ') {
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(separator, at);
    if (end == std::string_view::npos) end = list.size();
    if (end > at) each(list.substr(at, end - at));
    at = end + 1;
  }
}

// Whether `word` is one of the space-separated words of `list`.
inline bool in_list(std::string_view list, std::string_view word) {
  bool found = false;
  for_each_word(list, [&](std::string_view w) { found = found || w == word; });
  return found;
}

// An option as a record lists it: "=" after its name marks one that takes a
// value ("f=", "format=", "all").
struct ListedOption {
  std::string_view name;
  bool takes_value = false;
};
inline ListedOption listed_option(std::string_view spec) {
  const bool valued = spec.ends_with('=');
  return {valued ? spec.substr(0, spec.size() - 1) : spec, valued};
}

// An option's name as written: "-o" for a letter, "--output" for a word.
inline std::string spelled(std::string_view name) { return (name.size() == 1 ? "-" : "--") + std::string(name); }

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

template <size_t N>
bool starts_with_any(std::string_view word, const std::array<std::string_view, N>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return word.starts_with(p); });
}

inline bool has_any_of(std::string_view word, std::string_view characters) {
  return word.find_first_of(characters) != std::string_view::npos;
}

inline bool is_short_option(std::string_view arg) { return arg.starts_with('-') && !arg.starts_with("--"); }

// The name of a long option as written ("--name" or "--name=value"): name.
inline std::string_view long_option_name(std::string_view arg) {
  arg.remove_prefix(2);
  return arg.substr(0, arg.find('='));
}

}  // namespace korvane::mcp::rules
