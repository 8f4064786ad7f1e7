// MySQL's and MariaDB's lexer: '@' and "@@" start variables; '#', "-- "
// and "/*" (the executable "/*!" and "/*M!" too) start comments, while "--"
// before anything else is two minus signs; names may start with digits
// ("1e1x" is the number 1e1 and the name x, "1delete" one name); strings
// take backslash escapes unless the sql_mode says otherwise, and "…"
// quotes a string or, under ANSI_QUOTES, a name.
#include <string>

#include "db_readonly/sql_readers.h"

namespace korvane::db_readonly {

namespace {

bool name_byte(uint8_t c) { return ascii_letter(c) || ascii_digit(c) || c == '_' || c == '$' || c >= 0x80; }

class Reader {
 public:
  Reader(std::string_view text, MysqlQuoting quoting, TokenSink& sink) : text_(text), quoting_(quoting), sink_(sink) {}

  std::optional<ReadStop> run() {
    while (at_ < text_.size()) {
      uint8_t c = byte_at(text_, at_);
      uint8_t next = byte_at(text_, at_ + 1);
      if (ascii_space(c)) {
        ++at_;
      } else if (c == '#' || (c == '/' && next == '*') ||
                 (c == '-' && next == '-' && (at_ + 2 == text_.size() || byte_at(text_, at_ + 2) <= ' ' ||
                                              byte_at(text_, at_ + 2) >= 0x7F))) {
        // Bytes past ASCII after "--" count as a comment too: the server's
        // own test for white space after it depends on the character set.
        return comment_stop();
      } else if (ascii_digit(c)) {
        if (auto stop = digits()) return stop;
      } else if (c == '.' && ascii_digit(next)) {
        real(at_, at_);
      } else if (name_byte(c)) {
        if (auto stop = name(at_)) return stop;
      } else if (c == '\'' || c == '"' || c == '`') {
        size_t begin = at_;
        if (auto stop = quoted(c)) return stop;
        bool is_name = c == '`' || (c == '"' && quoting_.ansi_quotes);
        emit(is_name ? TokenKind::QuotedName : TokenKind::String, begin, buffer_);
        if (is_name) name_follows();
      } else if (c == '@') {
        if (auto stop = variable()) return stop;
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

  // The quoted span at the current byte, into buffer_.
  std::optional<ReadStop> quoted(char quote) {
    bool backslash = quoting_.backslash_escapes && (quote == '\'' || (quote == '"' && !quoting_.ansi_quotes));
    auto end = quoted_span_end(text_, at_, quote, true, backslash, buffer_);
    if (!end) return unreadable(quote == '`' ? "a quoted name is not closed" : "a string is not closed");
    at_ = *end;
    return std::nullopt;
  }

  // A name from `begin`: any run of name bytes, digits first included.
  std::optional<ReadStop> name(size_t begin) {
    while (name_byte(byte_at(text_, at_))) ++at_;
    std::string_view word = text_.substr(begin, at_ - begin);
    if (byte_at(text_, at_) == '\'' && (word == "x" || word == "b")) return bits(begin, word == "x");
    emit(TokenKind::Name, begin, word);
    name_follows();
    return std::nullopt;
  }

  // After a name, a '.' glued to it and to a name byte separates the parts
  // of a qualified name, and what follows is a name even if it starts with
  // digits (db.1e1 names 1e1).
  void name_follows() {
    while (byte_at(text_, at_) == '.' && name_byte(byte_at(text_, at_ + 1))) {
      emit(TokenKind::Symbol, at_, text_.substr(at_, 1), at_ + 1);
      size_t begin = ++at_;
      while (name_byte(byte_at(text_, at_))) ++at_;
      emit(TokenKind::Name, begin, text_.substr(begin, at_ - begin));
    }
  }

  // X'…' and B'…' hold hexadecimal or binary digits and nothing else.
  std::optional<ReadStop> bits(size_t begin, bool hex) {
    size_t i = at_ + 1;
    while (hex ? hex_digit(byte_at(text_, i)) : (byte_at(text_, i) == '0' || byte_at(text_, i) == '1')) ++i;
    if (byte_at(text_, i) != '\'') return unreadable("a hexadecimal or bit string holds other characters");
    std::string_view digits = text_.substr(at_ + 1, i - at_ - 1);
    at_ = i + 1;
    emit(TokenKind::String, begin, digits);
    return std::nullopt;
  }

  // Digits: a number (0x1f, 0b101, 12, 1e5, 1.5) unless name bytes follow,
  // which make the whole run one name; an exponent ends the number even
  // when a name follows it.
  std::optional<ReadStop> digits() {
    size_t begin = at_;
    uint8_t second = byte_at(text_, at_ + 1);
    if (text_[at_] == '0' && (second == 'x' || second == 'b')) {
      size_t i = at_ + 2;
      while (second == 'x' ? hex_digit(byte_at(text_, i)) : (byte_at(text_, i) == '0' || byte_at(text_, i) == '1'))
        ++i;
      if (i > at_ + 2 && !name_byte(byte_at(text_, i))) {
        at_ = i;
        emit(TokenKind::Number, begin, text_.substr(begin, at_ - begin));
        return std::nullopt;
      }
      return name(begin);
    }
    at_ = digits_end(text_, at_);
    if (size_t exponent = exponent_end(text_, at_); exponent > at_) {
      at_ = exponent;
      emit(TokenKind::Number, begin, text_.substr(begin, at_ - begin));
      return std::nullopt;
    }
    uint8_t c = byte_at(text_, at_);
    if (name_byte(c)) return name(begin);
    if (c == '.') {
      real(begin, at_);
      return std::nullopt;
    }
    emit(TokenKind::Number, begin, text_.substr(begin, at_ - begin));
    return std::nullopt;
  }

  // A number with a fraction from the '.' at `dot`, and its exponent.
  void real(size_t begin, size_t dot) {
    at_ = exponent_end(text_, digits_end(text_, dot + 1));
    emit(TokenKind::Number, begin, text_.substr(begin, at_ - begin));
  }

  // @name, @'name', @@name, @@global.name: a variable, nothing the server
  // calls.
  std::optional<ReadStop> variable() {
    size_t begin = at_++;
    bool system = byte_at(text_, at_) == '@';
    if (system) ++at_;
    uint8_t c = byte_at(text_, at_);
    if (c == '\'' || c == '"' || c == '`') {
      if (auto stop = quoted(static_cast<char>(c))) return stop;
    } else if (system) {
      while (name_byte(byte_at(text_, at_)) || byte_at(text_, at_) == '.') ++at_;
    } else {
      while (ascii_letter(byte_at(text_, at_)) || ascii_digit(byte_at(text_, at_)) || byte_at(text_, at_) == '.' ||
             byte_at(text_, at_) == '_' || byte_at(text_, at_) == '$')
        ++at_;
    }
    emit(TokenKind::Variable, begin, text_.substr(begin, at_ - begin));
    return std::nullopt;
  }

  std::string_view text_;
  MysqlQuoting quoting_;
  TokenSink& sink_;
  size_t at_ = 0;
  std::string buffer_;
};

}  // namespace

std::optional<ReadStop> read_mysql(std::string_view text, MysqlQuoting quoting, TokenSink& sink) {
  return Reader(text, quoting, sink).run();
}

}  // namespace korvane::db_readonly
