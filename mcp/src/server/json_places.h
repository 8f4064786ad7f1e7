// A JSON document read with the place of every value and with every member
// of an object as written, repeated keys included: what a typed reader needs
// to report duplicates and to say where a value went wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace korvane::mcp {

struct DocMember;

struct DocValue {
  enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Object, Array };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;  // negative integers
  uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text{};
  std::vector<DocMember> members;  // in document order
  std::vector<DocValue> elements;
  size_t end = 0;  // bytes read when the value was complete
};

struct DocMember {
  std::string key;
  size_t key_end = 0;
  DocValue value;
};

// A message and the number of bytes read when it arose.
struct DocError {
  std::string message;
  size_t offset = 0;
};

// Parses exactly one JSON value (white space around it allowed) from UTF-8
// text. Nesting deeper than `max_depth` is an error. Syntax messages never
// quote the text they stopped at, which may be a secret.
Result<DocValue, DocError> read_document(std::string_view text, size_t max_depth);

// Whether a value sits where a secret belongs: its value is then never quoted
// in a message, since messages reach standard error or the assistant.
enum class Secret { No, Yes };

// What was found, as type messages name it: "null", "boolean `true`",
// "integer `5`", "floating point `2.5`", "string \"x\"", "map", "sequence";
// the value left out for a secret.
std::string found_text(const DocValue& v, Secret secret);

// The JSON parser's message for a syntax error without its prefix and without
// the excerpt of the input it quotes.
std::string syntax_message(const std::string& what);

// "line L column C" for an offset into `text` (lines from 1, the column
// counting the bytes read on that line).
std::string place(std::string_view text, size_t offset);

}  // namespace korvane::mcp
