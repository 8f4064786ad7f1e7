/*
 * Reads a JSON document with nlohmann's event parser into a tree of DocValue. The tree keeps every
 * object member in order, repeated keys included, and the byte offset at which each value and key
 * ended. A counting iterator shares the number of bytes read with the builder, which stamps each
 * event with that number. The other helpers turn values and offsets into message text without
 * quoting secrets.
 */
#include "server/json_places.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>

namespace korvane::mcp {

namespace {

// A character iterator that records how far the parser has read, so that
// every event can be given its place.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // `read` is shared with the builder, which reads it at every event; every copy the parser makes
  // of this iterator updates the same counter.
  CountingIterator(const char* at, const char* begin, size_t* read) : at_(at), begin_(begin), read_(read) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *read_ = static_cast<size_t>(at_ - begin_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char* begin_;
  size_t* read_;
};

// Event handler for sax_parse: it fills root_ while open_ holds the chain of open containers,
// innermost last. Every false return stops the parse and leaves error_ set.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  TreeBuilder(std::string_view text, const size_t* read, size_t max_depth)
      : text_(text), read_(read), max_depth_(max_depth) {}

  bool null() { return scalar(DocValue{}); }
  bool boolean(bool b) {
    DocValue v = of_kind(DocValue::Kind::Boolean);
    v.boolean = b;
    return scalar(std::move(v));
  }
  bool number_integer(json::number_integer_t i) {
    // Non-negative integers become Unsigned, so Integer holds only negative ones.
    if (i >= 0) return number_unsigned(static_cast<uint64_t>(i));
    DocValue v = of_kind(DocValue::Kind::Integer);
    v.integer = i;
    return number(std::move(v));
  }
  bool number_unsigned(json::number_unsigned_t u) {
    DocValue v = of_kind(DocValue::Kind::Unsigned);
    v.unsigned_integer = u;
    return number(std::move(v));
  }
  bool number_float(json::number_float_t d, const std::string&) {
    DocValue v = of_kind(DocValue::Kind::Float);
    v.floating = d;
    return number(std::move(v));
  }
  bool string(std::string& s) {
    DocValue v = of_kind(DocValue::Kind::String);
    v.text = std::move(s);
    return scalar(std::move(v));
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(size_t) { return open(DocValue::Kind::Object); }
  bool key(std::string& k) {
    pending_key_ = std::move(k);
    // The key's closing quote was the last byte read, so this is the offset just past the key.
    pending_key_end_ = *read_;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(DocValue::Kind::Array); }
  bool end_array() { return close(); }

  // Keeps the parser's position and its message without the prefix or the excerpt, so no input
  // text reaches the error.
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& e) {
    error_ = DocError{syntax_message(e.what()), position};
    return false;
  }

  std::optional<DocError> error() const { return error_; }
  DocValue take_root() { return std::move(root_); }

 private:
  // Built field by field rather than by designated initialisers: DocValue's
  // lists of an incomplete type have no default initialisers.
  static DocValue of_kind(DocValue::Kind kind) {
    DocValue v;
    v.kind = kind;
    return v;
  }
  // Where the next value goes: the root, the open array's next element or the
  // open object's member under the key just read.
  DocValue& slot() {
    if (open_.empty()) return root_;
    DocValue& parent = *open_.back();
    if (parent.kind == DocValue::Kind::Array) return parent.elements.emplace_back();
    // The member takes the key just read and that key's end offset; moving the key out leaves the
    // buffer free for the next key.
    return parent.members.emplace_back(DocMember{std::move(pending_key_), pending_key_end_, {}}).value;
  }

  bool scalar(DocValue value) {
    // Strings and literals end at their last byte, which the parser has just read.
    value.end = *read_;
    slot() = std::move(value);
    return true;
  }

  // A number ends only where the next character is not part of it: that
  // character has been read already, unless the text ended.
  bool number(DocValue value) {
    value.end = *read_;
    // In "[12]" the parser reads ']' to see where the number ends, so read is 4; ']' sits at index
    // 3 and end steps back to 3. In "12" at the end of the text, read stays 2 and no byte is
    // dropped.
    if (value.end > 0 && std::string_view("0123456789.eE+-").find(text_[value.end - 1]) == std::string_view::npos) {
      --value.end;
    }
    slot() = std::move(value);
    return true;
  }

  bool open(DocValue::Kind kind) {
    // With max_depth 2, "[[[]]]" fails at the third '[': two containers may be open at once, but
    // not three.
    if (open_.size() >= max_depth_) return fail("recursion limit exceeded");
    DocValue& value = slot();
    value.kind = kind;
    // Stable while open: nothing is added to a container whose last child is still open.
    open_.push_back(&value);
    return true;
  }

  bool close() {
    open_.back()->end = *read_;
    open_.pop_back();
    return true;
  }

  bool fail(std::string message) {
    error_ = DocError{std::move(message), *read_};
    return false;
  }

  std::string_view text_;
  const size_t* read_;
  size_t max_depth_;
  DocValue root_;
  std::vector<DocValue*> open_;
  std::string pending_key_;
  size_t pending_key_end_ = 0;
  std::optional<DocError> error_;
};

std::string float_text(double d) {
  std::string text = fmt::format("{}", d);
  // Uses fmt's shortest form and adds ".0" to whole numbers, so 3.0 reads "3.0" and not like an
  // integer. Forms with an exponent and non-finite values are left as fmt writes them.
  if (std::isfinite(d) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string found_text(const DocValue& v, Secret secret) {
  using Kind = DocValue::Kind;
  const bool hide = secret == Secret::Yes;
  switch (v.kind) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return hide ? "boolean" : fmt::format("boolean `{}`", v.boolean);
    case Kind::Integer:
      return hide ? "integer" : fmt::format("integer `{}`", v.integer);
    case Kind::Unsigned:
      return hide ? "integer" : fmt::format("integer `{}`", v.unsigned_integer);
    case Kind::Float:
      return hide ? "floating point" : fmt::format("floating point `{}`", float_text(v.floating));
    case Kind::String:
      // The string is dumped as JSON, so it shows quoted and escaped.
      return hide ? "string" : "string " + nlohmann::json(v.text).dump();
    case Kind::Object:
      return "map";
    case Kind::Array:
      return "sequence";
  }
  return "value";
}

std::string syntax_message(const std::string& what) {
  std::string message = what;
  // Keeps what lies between the first ": " and "; last read:", dropping the parser's prefix and
  // its quoted excerpt. A message with neither marker is left as it is.
  if (auto colon = message.find(": "); colon != std::string::npos) message.erase(0, colon + 2);
  if (auto excerpt = message.find("; last read:"); excerpt != std::string::npos) message.erase(excerpt);
  return message;
}

Result<DocValue, DocError> read_document(std::string_view text, size_t max_depth) {
  // The parser would skip a byte-order mark silently; a document must not have one.
  if (text.starts_with("\xEF\xBB\xBF")) return Err{DocError{"unexpected byte-order mark", 0}};
  size_t read = 0;
  TreeBuilder builder(text, &read, max_depth);
  const char* begin = text.data();
  // Both ends share `read`, so the builder sees every byte the parser consumes.
  CountingIterator first(begin, begin, &read), last(begin + text.size(), begin, &read);
  bool ok = nlohmann::json::sax_parse(first, last, &builder);
  if (!ok || builder.error()) {
    // A failed parse that has no error of the builder's own still reports where reading stopped.
    return Err{builder.error().value_or(DocError{"the document could not be read", read})};
  }
  return builder.take_root();
}

std::string place(std::string_view text, size_t offset) {
  // An offset past the end of the text is clamped to that end.
  std::string_view before = text.substr(0, std::min(offset, text.size()));
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t line_start = before.rfind('\n');
  size_t column = line_start == std::string_view::npos ? before.size() : before.size() - line_start - 1;
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace korvane::mcp
