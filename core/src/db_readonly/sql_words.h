// The SQL gate's word lists: the words a read-only statement may begin
// with, the words and name prefixes it may not hold, each refused under its
// own name. Lookups are by hash, so that a check of every name of a long
// text stays linear.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db_readonly/guard.h"

namespace korvane::db_readonly {

// The first refused word and prefix found so far, by their rank in list
// order (the writing words first, then the dialect's): a refusal names the
// first of its list, not the first in the text.
struct DeniedRanks {
  std::optional<size_t> word;
  std::optional<size_t> prefix;

  // "`WORD` is not allowed in read-only mode", then "`prefix…` is not
  // allowed in read-only mode"; nothing when neither was found.
  std::optional<std::string> refusal(DbDialect dialect, bool words = true) const;
};

// Whether `name` (lowercased, unquoted) is one of the dialect's own refused
// words (not the writing words every dialect refuses).
bool is_dialect_word(DbDialect dialect, std::string_view name);

// Ranks the name `name` (lowercased, unquoted) as a whole word and by its
// prefix.
void rank_name(DbDialect dialect, std::string_view name, DeniedRanks& ranks);

// Ranks every word of `text` (lowercased) by the old word rule, for the
// string literals whose words count: a word starts where is_word_start says
// and runs over identifier bytes. Linear: each run's end is found once.
void rank_literal_words(DbDialect dialect, std::string_view text, DeniedRanks& ranks);

}  // namespace korvane::db_readonly
