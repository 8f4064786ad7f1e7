#include "db/json_object_prefix.h"

#include "unicode_text.h"

namespace korvane::db {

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
      try {
        Json object = Json::parse(text.substr(0, i + 1));
        return std::pair(std::move(object), text.substr(i + 1));
      } catch (const Json::exception& e) {
        return Err{std::string("invalid JSON: ") + e.what()};
      }
    }
  }
  return Err{std::string("unterminated JSON object")};
}

}  // namespace korvane::db
