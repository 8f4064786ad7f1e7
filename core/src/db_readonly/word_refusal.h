// The gate's usual refusal of a word, which names it in capitals.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "text_helpers.h"

namespace korvane::db_readonly {

inline std::string upper_word(std::string_view word) {
  std::string out(word);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_upper(c); });
  return out;
}

// "`WORD` is not allowed in read-only mode".
inline std::string word_not_allowed(std::string_view word) {
  return "`" + upper_word(word) + "` is not allowed in read-only mode";
}

}  // namespace korvane::db_readonly
