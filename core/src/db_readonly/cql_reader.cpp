// Cassandra's CQL lexer: three comment forms ("--", "//", "/*"), strings in
// '…' with the quote doubled or between $$ and $$, names in "…", bind
// markers (?, :name).
#include <string>

#include "db_readonly/sql_readers.h"

namespace korvane::db_readonly {

namespace {

bool name_byte(uint8_t c) { return ascii_letter(c) || ascii_digit(c) || c == '_'; }

}  // namespace

std::optional<ReadStop> read_cql(std::string_view text, TokenSink& sink) {
  std::string buffer;
  size_t at = 0;
  while (at < text.size()) {
    uint8_t c = byte_at(text, at);
    uint8_t next = byte_at(text, at + 1);
    size_t begin = at;
    if (space_or_past_ascii(c)) {
      ++at;
      continue;
    }
    if ((c == '-' && next == '-') || (c == '/' && (next == '*' || next == '/'))) return comment_stop();
    if (ascii_digit(c)) {
      // Numbers, durations (1d), UUIDs and blobs (0x…): the digits are read
      // apart from the letters after them, which are read as names; a split
      // only adds names to check.
      at = digits_end(text, at);
      sink.token(Token{TokenKind::Number, begin, at, text.substr(begin, at - begin)});
    } else if (ascii_letter(c) || c == '_') {
      while (name_byte(byte_at(text, at))) ++at;
      sink.token(Token{TokenKind::Name, begin, at, text.substr(begin, at - begin)});
    } else if (c == '\'' || c == '"') {
      auto end = quoted_span_end(text, at, static_cast<char>(c), true, false, buffer);
      if (!end) return unreadable(c == '\'' ? "a string is not closed" : "a quoted name is not closed");
      at = *end;
      sink.token(Token{c == '\'' ? TokenKind::String : TokenKind::QuotedName, begin, at, buffer});
    } else if (c == '$' && next == '$') {
      size_t close = text.find("$$", at + 2);
      if (close == std::string_view::npos) return unreadable("a $$ string is not closed");
      at = close + 2;
      sink.token(Token{TokenKind::String, begin, at, text.substr(begin + 2, close - begin - 2)});
    } else if (c == ':' && name_byte(next)) {
      ++at;
      while (name_byte(byte_at(text, at))) ++at;
      sink.token(Token{TokenKind::Variable, begin, at, text.substr(begin, at - begin)});
    } else {
      ++at;
      sink.token(Token{TokenKind::Symbol, begin, at, text.substr(begin, 1)});
    }
  }
  return std::nullopt;
}

}  // namespace korvane::db_readonly
