// Code points of valid UTF-8 text, and Unicode white space: what the MCP
// request loop trims from a line, its command policy from allowlist entries,
// and agent discovery from the values of a service manager's environment.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

// Whether `c` has the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Calls f(code_point) for each character of valid UTF-8 `text`, in order, and
// stops early when f returns false; returns false then.
template <class F>
bool each_code_point(std::string_view text, F&& f);

// Unicode white space off both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);
// The same off the end only.
std::string_view trim_unicode_space_end(std::string_view text);

// A console line's first word and the rest: the text trimmed, split at its
// first white space, both parts trimmed (no white space: the rest is empty).
std::pair<std::string_view, std::string_view> split_first_word(std::string_view text);

// Valid UTF-8 text as UTF-16 little-endian bytes (surrogate pairs above
// U+FFFF), without a terminator.
std::vector<uint8_t> utf16le_from_utf8(std::string_view text);
// UTF-16 little-endian bytes as UTF-8; none for an odd length or a lone
// surrogate.
std::optional<std::string> utf8_from_utf16le(std::span<const uint8_t> bytes);

namespace detail {
size_t sequence_width(unsigned char lead);
char32_t decode(std::string_view sequence);
}  // namespace detail

template <class F>
bool each_code_point(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t width = detail::sequence_width(static_cast<unsigned char>(text.front()));
    if (width > text.size()) width = text.size();
    if (!f(detail::decode(text.substr(0, width)))) return false;
    text.remove_prefix(width);
  }
  return true;
}

}  // namespace korvane
