// InfluxQL's scanner: strings in '…' and names in "…", both with backslash
// escapes; a regular expression between slashes after =~ or !~; "--" and
// "/*" comments; $name parameters.
#include <string>

#include "db_readonly/sql_readers.h"

namespace korvane::db_readonly {

namespace {

bool name_byte(uint8_t c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; }

}  // namespace

std::optional<ReadStop> read_influxql(std::string_view text, TokenSink& sink) {
  std::string buffer;
  size_t at = 0;
  bool regex_next = false;  // after =~ or !~
  while (at < text.size()) {
    uint8_t c = byte_at(text, at);
    uint8_t next = byte_at(text, at + 1);
    size_t begin = at;
    if (space_or_past_ascii(c)) {
      ++at;
      continue;
    }
    if ((c == '-' && next == '-') || (c == '/' && next == '*')) return comment_stop();
    bool matches = (c == '=' || c == '!') && next == '~';
    if (c == '/' && regex_next) {
      auto end = quoted_span_end(text, at, '/', false, true, buffer);
      if (!end) return unreadable("a regular expression is not closed");
      at = *end;
      sink.token(Token{TokenKind::String, begin, at, buffer});
    } else if (ascii_letter(c) || ascii_digit(c) || c == '_') {
      // Durations (10s, 1h) are a number glued to a unit: read as a number
      // and a name, the name is one more to check.
      bool number = ascii_digit(c);
      while (number ? (ascii_digit(byte_at(text, at)) || byte_at(text, at) == '.') : name_byte(byte_at(text, at))) ++at;
      sink.token(Token{number ? TokenKind::Number : TokenKind::Name, begin, at, text.substr(begin, at - begin)});
    } else if (c == '\'' || c == '"') {
      auto end = quoted_span_end(text, at, static_cast<char>(c), false, true, buffer);
      if (!end) return unreadable(c == '\'' ? "a string is not closed" : "a quoted name is not closed");
      at = *end;
      sink.token(Token{c == '\'' ? TokenKind::String : TokenKind::QuotedName, begin, at, buffer});
    } else if (c == '$' && name_byte(next)) {
      ++at;
      while (name_byte(byte_at(text, at))) ++at;
      sink.token(Token{TokenKind::Variable, begin, at, text.substr(begin, at - begin)});
    } else {
      at += matches ? 2 : 1;
      sink.token(Token{TokenKind::Symbol, begin, at, text.substr(begin, at - begin)});
    }
    regex_next = matches;
  }
  return std::nullopt;
}

}  // namespace korvane::db_readonly
