#include "db/json_object_prefix.h"

#include <fmt/format.h>

#include "unicode_text.h"

namespace korvane::db {

namespace {

// Calls bracket(position, character) for each '{', '}', '[' and ']' of
// `text` outside JSON strings (which end at an unescaped '"') until it
// returns false.
template <class F>
void each_bracket(std::string_view text, F&& bracket) {
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '}' || c == '[' || c == ']') {
      if (!bracket(i, c)) return;
    }
  }
}

// Whether brackets nest deeper than the limit. Exact for valid JSON; on
// anything else the parser has the last word.
bool nests_too_deep(std::string_view text) {
  int depth = 0;
  bool deep = false;
  each_bracket(text, [&](size_t, char c) {
    depth += (c == '{' || c == '[') ? 1 : -1;
    deep = depth > kMaxJsonDepth;
    return !deep;
  });
  return deep;
}

}  // namespace

Result<Json> parse_json_text(std::string_view text) {
  if (nests_too_deep(text)) return Err{fmt::format("nested deeper than {} levels", kMaxJsonDepth)};
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ...": the tag says
    // nothing to the user.
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
      if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return Err{std::string(what)};
  }
}

Result<std::pair<Json, std::string_view>> parse_json_object_prefix(std::string_view text) {
  // Only the leading white space goes; the text after the object is the
  // caller's, as it stands.
  std::string_view trimmed = trim_unicode_space(text);
  text.remove_prefix(static_cast<size_t>(trimmed.data() - text.data()));
  if (!text.starts_with('{')) return Err{std::string("expected a JSON object")};
  // The object ends at the '}' that closes its first '{'.
  size_t depth = 0;
  size_t end = 0;
  each_bracket(text, [&](size_t i, char c) {
    if (c == '{') ++depth;
    if (c == '}' && --depth == 0) end = i + 1;
    return end == 0;
  });
  if (end != 0) {
    auto object = parse_json_text(text.substr(0, end));
    if (!object) return Err{"invalid JSON: " + object.error()};
    return std::pair(std::move(*object), text.substr(end));
  }
  return Err{std::string("unterminated JSON object")};
}

}  // namespace korvane::db
