// The words of a SQL text as one server's lexer reads them. Each dialect has
// its own reader (sql_readers.h): where a name starts and ends, what is a
// string, a comment, a variable or an operator differs between servers, and
// a check that reads a text otherwise than the server that runs it misses
// what the server calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::db_readonly {

enum class TokenKind : uint8_t {
  Name,        // an unquoted identifier or keyword
  QuotedName,  // a quoted identifier; `value` is the name it spells
  String,      // a string, blob or bit literal; `value` is its content as written
  Number,
  Variable,    // a variable or parameter the server fills in (MySQL's @v, $1, :name)
  Symbol,      // one character of punctuation or of an operator
};

struct Token {
  TokenKind kind;
  size_t begin;  // byte offsets of the whole token in the text read
  size_t end;
  // What the token names or holds. Valid only during the sink's call: the
  // reader reuses its storage.
  std::string_view value;
};

// Receives a reader's tokens in text order.
class TokenSink {
 public:
  virtual void token(const Token& token) = 0;

 protected:
  ~TokenSink() = default;
};

// Why a reader stopped. A comment or a spelling the guard refuses ends the
// reading with the refusal; text the reader cannot read as the server would
// ends it as unreadable.
struct ReadStop {
  enum class Kind { Comment, Refused, Unreadable } kind;
  std::string message;
};

std::string_view no_comments_message();
ReadStop comment_stop();
ReadStop unreadable(std::string_view why);

inline bool ascii_letter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool ascii_digit(uint8_t c) { return c >= '0' && c <= '9'; }
inline bool hex_digit(uint8_t c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
inline uint8_t byte_at(std::string_view text, size_t i) {
  return i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
}
inline bool ascii_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// Where a server may read characters past ASCII as white space, or refuses
// them, reading them as separators splits a name into more names, never
// fewer.
inline bool space_or_past_ascii(uint8_t c) { return ascii_space(c) || c >= 0x80; }
// Where the run of ASCII digits from `at` ends.
size_t digits_end(std::string_view text, size_t at);
// Where an exponent (e, an optional sign, digits) that starts at `at` ends;
// `at` when none starts there.
size_t exponent_end(std::string_view text, size_t at);

// The end of a span that the quote at `begin` opens and `close` ends, where,
// with `doubling`, `close` twice stands for itself and, with `backslash`, a
// backslash takes the next byte as it is; the unescaped content goes to
// `content`. Nothing when the span is not closed.
std::optional<size_t> quoted_span_end(std::string_view text, size_t begin, char close, bool doubling, bool backslash,
                                      std::string& content);

}  // namespace korvane::db_readonly
