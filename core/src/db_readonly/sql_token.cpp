/*
 * Builds the stops that readers return and the scanning helpers they share. The scanners lean on
 * byte_at giving 0 past the end, so they need no bounds checks of their own. quoted_span_end walks
 * one quoted span and unescapes its content as it goes.
 */
#include "db_readonly/sql_token.h"

#include <fmt/format.h>

namespace korvane::db_readonly {

std::string_view no_comments_message() { return "comments are not allowed in read-only queries"; }

ReadStop comment_stop() { return ReadStop{ReadStop::Kind::Comment, std::string(no_comments_message())}; }

ReadStop unreadable(std::string_view why) {
  return ReadStop{ReadStop::Kind::Unreadable,
                  fmt::format("the query cannot be read as the server reads it ({}) — not allowed in read-only mode",
                              why)};
}

size_t digits_end(std::string_view text, size_t at) {
  while (ascii_digit(byte_at(text, at))) ++at;
  return at;
}

size_t exponent_end(std::string_view text, size_t at) {
  // Only a lowercase 'e' is checked, since the readers get lowercased text.
  if (byte_at(text, at) != 'e') return at;
  size_t digits = at + 1;
  if (byte_at(text, digits) == '+' || byte_at(text, digits) == '-') ++digits;
  // An 'e' with no digits after it is not an exponent: in "2e+x" with at=1, digits reaches 3 and
  // finds 'x', so 1 is returned.
  if (!ascii_digit(byte_at(text, digits))) return at;
  return digits_end(text, digits);
}

std::optional<size_t> quoted_span_end(std::string_view text, size_t begin, char close, bool doubling, bool backslash,
                                      std::string& content) {
  content.clear();
  for (size_t i = begin + 1; i < text.size(); ++i) {
    char c = text[i];
    if (backslash && c == '\\') {
      // A backslash as the last byte leaves the span unclosed.
      if (++i == text.size()) return std::nullopt;
      content += text[i];
    } else if (c == close) {
      // In 'it''s', the doubled quote adds one quote and skips the second, so content becomes
      // it's.
      if (doubling && i + 1 < text.size() && text[i + 1] == close) {
        content += close;
        ++i;
      } else {
        return i + 1;
      }
    } else {
      content += c;
    }
  }
  return std::nullopt;
}

}  // namespace korvane::db_readonly
