// Text rules the read-only gates share: trimming with Unicode white space,
// ASCII case changes (the library ignores the locale), control characters,
// and the word boundary of the Cypher gate and of words read inside string
// literals, which no server's lexer reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::db_readonly {

inline constexpr const char* kEmptyQuery = "empty query";
inline constexpr const char* kControlCharacters = "the query holds control characters";
inline constexpr const char* kOneStatement =
    "one statement per query in read-only mode (a ';' in the middle is not allowed)";
inline constexpr const char* kNoComments = "comments are not allowed in read-only queries";

bool is_ascii_letter(uint8_t c);
// ASCII letters and digits, '_' and '$'.
bool is_identifier_byte(uint8_t c);
// Position 0, or one whose preceding byte is no ASCII letter and none of
// '#', '$', '@', '_' (a digit before a word is a boundary).
bool is_word_start(std::string_view text, size_t p);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// "`WORD` is not allowed in read-only mode": the gates' usual refusal of a
// word, which names it in capitals.
std::string word_not_allowed(std::string_view word);
// The length of the Unicode white space character at the start of `s`, or 0.
size_t whitespace_at_start(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
std::string_view trim(std::string_view s);
// Characters below U+0020 other than TAB, LF and CR, DEL, and U+0080..U+009F.
bool has_control_characters(std::string_view s);

}  // namespace korvane::db_readonly
