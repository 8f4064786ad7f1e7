#include "db_readonly/gate_text.h"

namespace korvane::db_readonly {

bool is_ascii_letter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_identifier_byte(uint8_t c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$';
}
bool is_word_start(std::string_view text, size_t p) {
  if (p == 0) return true;
  auto before = static_cast<uint8_t>(text[p - 1]);
  return !is_ascii_letter(before) && before != '#' && before != '$' && before != '@' && before != '_';
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}
std::string word_not_allowed(std::string_view word) {
  return "`" + ascii_upper(word) + "` is not allowed in read-only mode";
}

// Unicode white space (the characters with the White_Space property), as
// (first byte sequence) lengths at the ends of UTF-8 text.
size_t whitespace_at_start(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  if (s.empty()) return 0;
  if ((b(0) >= 0x09 && b(0) <= 0x0D) || b(0) == 0x20) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    uint32_t c = (b(0) << 16) | (b(1) << 8) | b(2);
    if (c == 0xE19A80 /* U+1680 */ || (c >= 0xE28080 && c <= 0xE2808A) /* U+2000..200A */ ||
        c == 0xE280A8 || c == 0xE280A9 || c == 0xE280AF || c == 0xE2819F || c == 0xE38080)
      return 3;
  }
  return 0;
}
namespace {

size_t whitespace_at_end(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
    std::string_view tail = s.substr(s.size() - len);
    if (whitespace_at_start(tail) == len) return len;
  }
  return 0;
}

}  // namespace
std::string_view trim_start(std::string_view s) {
  while (size_t n = whitespace_at_start(s)) s.remove_prefix(n);
  return s;
}
std::string_view trim_end(std::string_view s) {
  while (size_t n = whitespace_at_end(s)) s.remove_suffix(n);
  return s;
}
std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool has_control_characters(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<uint8_t>(s[i]);
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return true;
    // U+0080..U+009F
    if (c == 0xC2 && i + 1 < s.size() && static_cast<uint8_t>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace korvane::db_readonly
