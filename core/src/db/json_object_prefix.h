// Reading the JSON values of a console line: one object at the start of the
// text, leaving what follows it to the caller (the consoles take
// "name {object} more"), or a value filling the text.
#pragma once

#include <string_view>
#include <utility>

#include "db/cell_text.h"
#include "util/result.h"

namespace korvane::db {

// Values nested deeper than this are refused: what walks a console's value
// recurses, and BSON holds no deeper documents.
inline constexpr int kMaxJsonDepth = 100;

// One JSON value filling `text`, or the parser's description of why it is
// none ("parse error at line 1, column 2: ...", "nested deeper than 100
// levels").
Result<Json> parse_json_text(std::string_view text);

// The object at the start of `text` (leading white space skipped) and the
// text after its closing brace. Fails with "expected a JSON object",
// "unterminated JSON object" or "invalid JSON: {parser's description}".
Result<std::pair<Json, std::string_view>> parse_json_object_prefix(std::string_view text);

}  // namespace korvane::db
