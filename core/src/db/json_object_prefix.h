// Reading one JSON object at the start of a console line's text, leaving
// what follows it to the caller (the consoles take "name {object} more").
#pragma once

#include <string_view>
#include <utility>

#include "db/cell_text.h"
#include "util/result.h"

namespace korvane::db {

// The object at the start of `text` (leading white space skipped) and the
// text after its closing brace. Fails with "expected a JSON object",
// "unterminated JSON object" or "invalid JSON: {parser's description}".
Result<std::pair<Json, std::string_view>> parse_json_object_prefix(std::string_view text);

}  // namespace korvane::db
