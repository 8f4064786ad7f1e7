// SQLite's tokenizer, which D1 runs too: names quoted four ways ("…", `…`,
// […] and, where no such name exists, "…" as a string, which reads the
// same); '$', '@', ':' and '#' start parameters, whose names may carry "::"
// and a "(…)" suffix; no backslash escapes anywhere.
#include <string>

#include "db_readonly/sql_readers.h"

namespace korvane::db_readonly {

namespace {

bool name_start(uint8_t c) { return ascii_letter(c) || c == '_' || c >= 0x80; }
bool name_byte(uint8_t c) { return name_start(c) || ascii_digit(c) || c == '$'; }

class Reader {
 public:
  Reader(std::string_view text, TokenSink& sink) : text_(text), sink_(sink) {}

  std::optional<ReadStop> run() {
    while (at_ < text_.size()) {
      uint8_t c = byte_at(text_, at_);
      uint8_t next = byte_at(text_, at_ + 1);
      size_t begin = at_;
      if (ascii_space(c)) {
        ++at_;
      } else if ((c == '-' && next == '-') || (c == '/' && next == '*')) {
        return comment_stop();
      } else if (c == 'x' && next == '\'') {
        // A blob: an even number of hexadecimal digits.
        size_t i = at_ + 2;
        while (hex_digit(byte_at(text_, i))) ++i;
        if (byte_at(text_, i) != '\'' || (i - at_) % 2 != 0) return unreadable("a blob holds other characters");
        at_ = i + 1;
        emit(TokenKind::String, begin, text_.substr(begin + 2, i - begin - 2));
      } else if (name_start(c)) {
        while (name_byte(byte_at(text_, at_))) ++at_;
        emit(TokenKind::Name, begin, text_.substr(begin, at_ - begin));
      } else if (ascii_digit(c) || (c == '.' && ascii_digit(next))) {
        number();
      } else if (c == '\'' || c == '"' || c == '`' || c == '[') {
        char close = c == '[' ? ']' : static_cast<char>(c);
        auto end = quoted_span_end(text_, at_, close, c != '[', false, buffer_);
        if (!end) return unreadable(c == '\'' ? "a string is not closed" : "a quoted name is not closed");
        at_ = *end;
        emit(c == '\'' ? TokenKind::String : TokenKind::QuotedName, begin, buffer_);
      } else if (c == '?') {
        at_ = digits_end(text_, at_ + 1);
        emit(TokenKind::Variable, begin, text_.substr(begin, at_ - begin));
      } else if (c == '$' || c == '@' || c == ':' || c == '#') {
        if (auto stop = parameter()) return stop;
      } else {
        ++at_;
        emit(TokenKind::Symbol, begin, text_.substr(begin, 1));
      }
    }
    return std::nullopt;
  }

 private:
  void emit(TokenKind kind, size_t begin, std::string_view value) { sink_.token(Token{kind, begin, at_, value}); }

  // Digits, hexadecimal after 0x, a fraction, an exponent. A name glued to
  // the number is read as the next token (the server refuses the text).
  void number() {
    size_t begin = at_;
    if (text_[at_] == '0' && (byte_at(text_, at_ + 1) == 'x') && hex_digit(byte_at(text_, at_ + 2))) {
      at_ += 2;
      while (hex_digit(byte_at(text_, at_))) ++at_;
    } else {
      at_ = digits_end(text_, at_);
      if (byte_at(text_, at_) == '.') at_ = digits_end(text_, at_ + 1);
      at_ = exponent_end(text_, at_);
    }
    emit(TokenKind::Number, begin, text_.substr(begin, at_ - begin));
  }

  // A parameter: name bytes, "::" between them, and a "(…)" suffix that
  // ends at the first blank or ')'.
  std::optional<ReadStop> parameter() {
    size_t begin = at_++;
    size_t letters = 0;
    while (at_ < text_.size()) {
      uint8_t c = byte_at(text_, at_);
      if (name_byte(c)) {
        ++letters;
        ++at_;
      } else if (c == '(' && letters > 0) {
        while (at_ < text_.size() && !ascii_space(byte_at(text_, at_)) && text_[at_] != ')') ++at_;
        if (byte_at(text_, at_) != ')') return unreadable("a parameter's name is not closed");
        ++at_;
        break;
      } else if (c == ':' && byte_at(text_, at_ + 1) == ':') {
        at_ += 2;
      } else {
        break;
      }
    }
    if (letters == 0) return unreadable("a parameter has no name");
    emit(TokenKind::Variable, begin, text_.substr(begin, at_ - begin));
    return std::nullopt;
  }

  std::string_view text_;
  TokenSink& sink_;
  size_t at_ = 0;
  std::string buffer_;
};

}  // namespace

std::optional<ReadStop> read_sqlite(std::string_view text, TokenSink& sink) { return Reader(text, sink).run(); }

}  // namespace korvane::db_readonly
