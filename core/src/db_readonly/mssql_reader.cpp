// SQL Server's lexer: names may start with '#' (temporary tables) or '@'
// (variables) and hold '@', '#' and '$'; […] and "…" quote names with the
// closing character doubled; strings double their quote and know no
// backslash; comments nest.
#include <string>

#include "db_readonly/sql_readers.h"

namespace korvane::db_readonly {

namespace {

bool name_start(uint8_t c) { return ascii_letter(c) || c == '_' || c == '#' || c == '@'; }
bool name_byte(uint8_t c) { return name_start(c) || ascii_digit(c) || c == '$'; }

}  // namespace

std::optional<ReadStop> read_mssql(std::string_view text, TokenSink& sink) {
  std::string buffer;
  size_t at = 0;
  while (at < text.size()) {
    uint8_t c = byte_at(text, at);
    uint8_t next = byte_at(text, at + 1);
    size_t begin = at;
    // Spaces and bytes past ASCII give no token and end any name, so the name on either side of
    // them is checked on its own.
    if (space_or_past_ascii(c)) {
      ++at;
      continue;
    }
    if ((c == '-' && next == '-') || (c == '/' && next == '*')) return comment_stop();
    // A leading '@' makes a Variable, so "@id" and "@@rowcount" are Variables, while "#tmp" is a
    // Name.
    if (name_start(c)) {
      while (name_byte(byte_at(text, at))) ++at;
      std::string_view word = text.substr(begin, at - begin);
      sink.token(Token{c == '@' ? TokenKind::Variable : TokenKind::Name, begin, at, word});
    } else if (ascii_digit(c) || (c == '.' && ascii_digit(next))) {
      // Only a lower-case "0x" prefix reads as hex.
      if (c == '0' && next == 'x') {
        at += 2;
        while (hex_digit(byte_at(text, at))) ++at;
      } else {
        while (ascii_digit(byte_at(text, at)) || byte_at(text, at) == '.') ++at;
        at = exponent_end(text, at);
      }
      sink.token(Token{TokenKind::Number, begin, at, text.substr(begin, at - begin)});
    } else if (c == '\'' || c == '"' || c == '[') {
      // '[' closes with ']' and the quote characters close with themselves.
      char close = c == '[' ? ']' : static_cast<char>(c);
      auto end = quoted_span_end(text, at, close, true, false, buffer);
      if (!end) return unreadable(c == '\'' ? "a string is not closed" : "a quoted name is not closed");
      at = *end;
      // The token's text is the unquoted content in the buffer, while begin and at still span the
      // quotes; '"' gives a QuotedName, not a String.
      sink.token(Token{c == '\'' ? TokenKind::String : TokenKind::QuotedName, begin, at, buffer});
    } else {
      // Any other byte is a one-byte Symbol, so "<>" reaches the sink as '<' then '>'.
      ++at;
      sink.token(Token{TokenKind::Symbol, begin, at, text.substr(begin, 1)});
    }
  }
  return std::nullopt;
}

}  // namespace korvane::db_readonly
