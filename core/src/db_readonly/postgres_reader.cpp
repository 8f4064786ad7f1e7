// PostgreSQL's lexer: '@', '#' and the rest of its operator characters
// stand before a name without joining it; '$' continues a name, opens a
// dollar-quoted string or marks a parameter; strings take their escapes
// from their prefix (E'…') and from standard_conforming_strings.
#include <string>

#include "db_readonly/sql_readers.h"

namespace korvane::db_readonly {

namespace {

constexpr const char* kUnicodeEscapes =
    "Unicode-escaped names and strings (U&\"…\", U&'…') are not allowed in read-only mode";

// Bytes past ASCII are letters to the server, whatever the encoding.
bool name_start(uint8_t c) { return ascii_letter(c) || c == '_' || c >= 0x80; }
bool name_byte(uint8_t c) { return name_start(c) || ascii_digit(c) || c == '$'; }

enum class Quoting { Plain, Escaped, Bits };

class Reader {
 public:
  Reader(std::string_view text, bool standard_strings, TokenSink& sink)
      : text_(text), standard_strings_(standard_strings), sink_(sink) {}

  std::optional<ReadStop> run() {
    while (at_ < text_.size()) {
      uint8_t c = byte_at(text_, at_);
      if (ascii_space(c)) {
        ++at_;
      } else if ((c == '-' && byte_at(text_, at_ + 1) == '-') || (c == '/' && byte_at(text_, at_ + 1) == '*')) {
        return comment_stop();
      } else if (name_start(c)) {
        if (auto stop = name()) return stop;
      } else if (ascii_digit(c) || (c == '.' && ascii_digit(byte_at(text_, at_ + 1)))) {
        number();
      } else if (c == '\'') {
        if (auto stop = string(at_, at_, standard_strings_ ? Quoting::Plain : Quoting::Escaped)) return stop;
      } else if (c == '"') {
        size_t begin = at_;
        auto end = quoted_span_end(text_, begin, '"', true, false, buffer_);
        if (!end) return unreadable("a quoted name is not closed");
        at_ = *end;
        emit(TokenKind::QuotedName, begin, buffer_);
      } else if (c == '$') {
        if (auto stop = dollar()) return stop;
      } else {
        emit(TokenKind::Symbol, at_, text_.substr(at_, 1), at_ + 1);
        ++at_;
      }
    }
    return std::nullopt;
  }

 private:
  void emit(TokenKind kind, size_t begin, std::string_view value) { emit(kind, begin, value, at_); }
  void emit(TokenKind kind, size_t begin, std::string_view value, size_t end) {
    sink_.token(Token{kind, begin, end, value});
  }

  std::optional<ReadStop> name() {
    size_t begin = at_;
    while (at_ < text_.size() && name_byte(byte_at(text_, at_))) ++at_;
    std::string_view word = text_.substr(begin, at_ - begin);
    uint8_t next = byte_at(text_, at_);
    // A prefix glued to a quote changes what the quote opens.
    if (word == "u" && next == '&') {
      size_t after = at_ + 1;
      while (ascii_space(byte_at(text_, after))) ++after;
      if (byte_at(text_, after) == '\'' || byte_at(text_, after) == '"')
        return ReadStop{ReadStop::Kind::Refused, kUnicodeEscapes};
    }
    if (next == '\'') {
      if (word == "e") return string(begin, at_, Quoting::Escaped);
      if (word == "b" || word == "x") return string(begin, at_, Quoting::Bits);
      if (word == "n") return string(begin, at_, standard_strings_ ? Quoting::Plain : Quoting::Escaped);
    }
    emit(TokenKind::Name, begin, word);
    return std::nullopt;
  }

  // Digits, a fraction and an exponent. A name glued to the number is read
  // as the next token (the server refuses it as trailing junk).
  void number() {
    size_t begin = at_;
    at_ = digits_end(text_, at_);
    if (byte_at(text_, at_) == '.' && byte_at(text_, at_ + 1) != '.') at_ = digits_end(text_, at_ + 1);
    at_ = exponent_end(text_, at_);
    emit(TokenKind::Number, begin, text_.substr(begin, at_ - begin));
  }

  // A string from the quote at `quote` (its token from `begin`, a prefix
  // included). Segments separated by white space that holds a line break
  // continue it, read as its first segment is.
  std::optional<ReadStop> string(size_t begin, size_t quote, Quoting quoting) {
    std::string content;
    while (true) {
      std::optional<size_t> end;
      if (quoting == Quoting::Bits) {
        size_t close = text_.find('\'', quote + 1);
        if (close != std::string_view::npos) end = close + 1;
        buffer_.assign(text_.substr(quote + 1, close == std::string_view::npos ? 0 : close - quote - 1));
      } else {
        end = quoted_span_end(text_, quote, '\'', true, quoting == Quoting::Escaped, buffer_);
      }
      if (!end) return unreadable("a string is not closed");
      content += buffer_;
      at_ = *end;
      size_t next = at_;
      bool line_break = false;
      while (ascii_space(byte_at(text_, next))) line_break |= text_[next++] == '\n';
      if (!line_break || byte_at(text_, next) != '\'') break;
      quote = next;
    }
    emit(TokenKind::String, begin, content);
    return std::nullopt;
  }

  // $1 is a parameter; $tag$ or $$ opens a string that the same delimiter
  // closes; any other '$' stands alone.
  std::optional<ReadStop> dollar() {
    size_t begin = at_;
    if (ascii_digit(byte_at(text_, at_ + 1))) {
      at_ = digits_end(text_, at_ + 1);
      emit(TokenKind::Variable, begin, text_.substr(begin, at_ - begin));
      return std::nullopt;
    }
    size_t tag_end = at_ + 1;
    if (name_start(byte_at(text_, tag_end)))
      while (name_start(byte_at(text_, tag_end)) || ascii_digit(byte_at(text_, tag_end))) ++tag_end;
    if (byte_at(text_, tag_end) != '$') {
      emit(TokenKind::Symbol, begin, text_.substr(begin, 1), begin + 1);
      ++at_;
      return std::nullopt;
    }
    std::string_view delimiter = text_.substr(begin, tag_end + 1 - begin);
    size_t close = text_.find(delimiter, tag_end + 1);
    if (close == std::string_view::npos) return unreadable("a dollar-quoted string is not closed");
    at_ = close + delimiter.size();
    emit(TokenKind::String, begin, text_.substr(tag_end + 1, close - tag_end - 1));
    return std::nullopt;
  }

  std::string_view text_;
  bool standard_strings_;
  TokenSink& sink_;
  size_t at_ = 0;
  std::string buffer_;
};

}  // namespace

std::optional<ReadStop> read_postgres(std::string_view text, bool standard_strings, TokenSink& sink) {
  return Reader(text, standard_strings, sink).run();
}

}  // namespace korvane::db_readonly
