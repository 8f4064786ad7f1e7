// ClickHouse's lexer: backslash escapes and doubled quotes in strings and in
// quoted names alike; names of ASCII letters, digits, '_' and '$'; white
// space past ASCII separates words (the server skips Unicode white space and
// refuses other bytes there). Newer servers read $tag$…$tag$ as a string,
// the tag being anything between the first two '$'.
#include <string>
#include <unordered_map>
#include <vector>

#include "db_readonly/sql_readers.h"

namespace korvane::db_readonly {

namespace {

bool word_byte(uint8_t c) { return ascii_letter(c) || ascii_digit(c) || c == '_' || c == '$'; }

constexpr const char* kEscapedNames =
    "quoted names with the escapes \\x or \\N are not allowed in read-only mode";

// Whether a quoted name holds an escape whose meaning hangs on a letter's
// case, which the lowercased text no longer shows: the server reads \xHH as
// one byte and \N as nothing (`has\x43olumnInTable`, `url\N` call the
// functions), but \X and \n as the letter X and a line break. The other
// escapes yield either their letter or a control character, and reading
// them as the letter can only find more names.
bool escapes_by_case(std::string_view quoted) {
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] != '\\') continue;
    if (quoted[i + 1] == 'x' || quoted[i + 1] == 'n') return true;
    ++i;
  }
  return false;
}

// Where each $tag$ of a text closes: the spans between neighbouring '$'
// grouped by their text, so that each lookup walks forward through the
// spans of its own tag only and the whole text is read once.
class Heredocs {
 public:
  explicit Heredocs(std::string_view text) : text_(text) {
    size_t previous = text.find('$');
    while (previous != std::string_view::npos) {
      size_t next = text.find('$', previous + 1);
      if (next == std::string_view::npos) break;
      spans_[text.substr(previous, next - previous + 1)].starts.push_back(previous);
      previous = next;
    }
  }

  // The end of the heredoc whose delimiter starts at `begin`, or nothing.
  std::optional<size_t> end_of(size_t begin) {
    size_t close = text_.find('$', begin + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view delimiter = text_.substr(begin, close - begin + 1);
    auto found = spans_.find(delimiter);
    if (found == spans_.end()) return std::nullopt;
    Spans& spans = found->second;
    while (spans.cursor < spans.starts.size() && spans.starts[spans.cursor] <= close) ++spans.cursor;
    if (spans.cursor == spans.starts.size()) return std::nullopt;
    return spans.starts[spans.cursor] + delimiter.size();
  }

 private:
  struct Spans {
    std::vector<size_t> starts;
    size_t cursor = 0;
  };
  std::string_view text_;
  std::unordered_map<std::string_view, Spans> spans_;
};

class Reader {
 public:
  Reader(std::string_view text, bool heredocs, TokenSink& sink) : text_(text), sink_(sink) {
    if (heredocs && text.find('$') != std::string_view::npos) heredocs_.emplace(text);
  }

  std::optional<ReadStop> run() {
    while (at_ < text_.size()) {
      uint8_t c = byte_at(text_, at_);
      uint8_t next = byte_at(text_, at_ + 1);
      size_t begin = at_;
      if (space_or_past_ascii(c)) {
        ++at_;
      } else if ((c == '-' && next == '-') || (c == '/' && next == '*') || c == '#') {
        return comment_stop();
      } else if (c == '$' && heredocs_) {
        if (auto end = heredocs_->end_of(at_)) {
          size_t tag = text_.find('$', at_ + 1) + 1;
          at_ = *end;
          emit(TokenKind::String, begin, text_.substr(tag, at_ - tag));
        } else if (!word_byte(next)) {
          ++at_;
          emit(TokenKind::Symbol, begin, text_.substr(begin, 1));
        } else {
          word();
        }
      } else if (ascii_digit(c) || (c == '.' && ascii_digit(next) && !after_dot_)) {
        number();
      } else if (word_byte(c)) {
        word();
      } else if (c == '\'' || c == '"' || c == '`') {
        auto end = quoted_span_end(text_, at_, static_cast<char>(c), true, true, buffer_);
        if (!end) return unreadable(c == '\'' ? "a string is not closed" : "a quoted name is not closed");
        if (c != '\'' && escapes_by_case(text_.substr(begin, *end - begin)))
          return ReadStop{ReadStop::Kind::Refused, kEscapedNames};
        at_ = *end;
        emit(c == '\'' ? TokenKind::String : TokenKind::QuotedName, begin, buffer_);
      } else {
        ++at_;
        emit(TokenKind::Symbol, begin, text_.substr(begin, 1));
      }
    }
    return std::nullopt;
  }

 private:
  void emit(TokenKind kind, size_t begin, std::string_view value) {
    after_dot_ = kind == TokenKind::Symbol && value == ".";
    sink_.token(Token{kind, begin, at_, value});
  }

  void word() {
    size_t begin = at_;
    while (word_byte(byte_at(text_, at_))) ++at_;
    emit(TokenKind::Name, begin, text_.substr(begin, at_ - begin));
  }

  // 12, 0x1f, 0b101, 1.5, 1e-3, 0x1p4. A name glued to it is read as the
  // next token (the server refuses the text).
  void number() {
    size_t begin = at_;
    bool hex = false;
    uint8_t second = byte_at(text_, at_ + 1);
    if (text_[at_] == '0' && (second == 'x' || second == 'b') && at_ + 2 < text_.size()) {
      hex = second == 'x';
      at_ += 2;
    } else {
      ++at_;
    }
    auto digit = [&](uint8_t c) { return hex ? hex_digit(c) : ascii_digit(c); };
    while (digit(byte_at(text_, at_))) ++at_;
    if (byte_at(text_, at_) == '.') {
      ++at_;
      while (digit(byte_at(text_, at_))) ++at_;
    }
    uint8_t e = byte_at(text_, at_);
    if (at_ + 1 < text_.size() && (hex ? e == 'p' : e == 'e')) {
      ++at_;
      if (at_ + 1 < text_.size() && (byte_at(text_, at_) == '-' || byte_at(text_, at_) == '+')) ++at_;
      while (ascii_digit(byte_at(text_, at_))) ++at_;
    }
    emit(TokenKind::Number, begin, text_.substr(begin, at_ - begin));
  }

  std::string_view text_;
  TokenSink& sink_;
  std::optional<Heredocs> heredocs_;
  size_t at_ = 0;
  bool after_dot_ = false;  // t.1 names a tuple's element
  std::string buffer_;
};

}  // namespace

std::optional<ReadStop> read_clickhouse(std::string_view text, bool heredocs, TokenSink& sink) {
  return Reader(text, heredocs, sink).run();
}

}  // namespace korvane::db_readonly
