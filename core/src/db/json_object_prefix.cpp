#include "db/json_object_prefix.h"

#include <fmt/format.h>

#include "unicode_text.h"

namespace korvane::db {

namespace {

// Whether brackets outside strings nest deeper than the limit. Exact for
// valid JSON; on anything else the parser has the last word.
bool nests_too_deep(std::string_view text) {
  int depth = 0;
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
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonDepth) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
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
  size_t depth = 0;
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
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      auto object = parse_json_text(text.substr(0, i + 1));
      if (!object) return Err{"invalid JSON: " + object.error()};
      return std::pair(std::move(*object), text.substr(i + 1));
    }
  }
  return Err{std::string("unterminated JSON object")};
}

}  // namespace korvane::db
