#include "unicode_text.h"

namespace korvane {

namespace detail {

size_t sequence_width(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

char32_t decode(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (s.size()) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

}  // namespace detail

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space_end(std::string_view text) {
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_unicode_space(detail::decode(text.substr(start)))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    size_t width = detail::sequence_width(static_cast<unsigned char>(text.front()));
    if (!is_unicode_space(detail::decode(text.substr(0, width)))) break;
    text.remove_prefix(width);
  }
  return trim_unicode_space_end(text);
}

std::pair<std::string_view, std::string_view> split_first_word(std::string_view text) {
  text = trim_unicode_space(text);
  size_t at = 0;
  while (at < text.size()) {
    size_t width = detail::sequence_width(static_cast<unsigned char>(text[at]));
    if (width > text.size() - at) width = text.size() - at;
    if (is_unicode_space(detail::decode(text.substr(at, width)))) break;
    at += width;
  }
  return {text.substr(0, at), trim_unicode_space(text.substr(at))};
}

}  // namespace korvane
