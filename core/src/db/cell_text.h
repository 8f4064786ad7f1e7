// Turning database values into the texts of result cells. Every cell the GUI
// shows is a text or a null; these rules keep one huge value from making a
// result unbounded (texts are capped, binary values show a prefix).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/big_string.h"

namespace korvane::db {

inline constexpr size_t kCellCharLimit = 4096;
inline constexpr size_t kBinaryShownBytes = 64;

// At most 4096 characters (code points); a longer text keeps its first 4096
// and gets "…".
std::string cap_cell_text(std::string text);
// The same of a text held elsewhere, copying only what it keeps.
std::string cap_cell_view(std::string_view text);
// "0x" and lower-case hex; past 64 bytes the first 64 and "… (N bytes)".
std::string binary_cell_text(std::span<const uint8_t> bytes);
inline std::string binary_cell_text(std::string_view bytes) {
  return binary_cell_text(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Shortest text that reads back to the same value, never in exponent form;
// NaN, inf and -inf for the special values.
std::string float_text(double value);
std::string float_text(float value);

// A date as YYYY-MM-DD (years outside 0..9999 carry a sign); absent when the
// day number is outside the calendar's range.
std::optional<std::string> date_text(int64_t days_since_1970);
// HH:MM:SS with 3, 6 or 9 fraction digits when the fraction is not zero.
std::string time_text(int64_t nanoseconds_of_day);
// "date time" without zone, or RFC 3339 in UTC ("dateTtime+00:00").
std::optional<std::string> datetime_text(int64_t seconds_since_1970, uint32_t nanoseconds, bool utc);

using Json = nlohmann::ordered_json;
// Compact JSON that never fails on invalid UTF-8 (replaced by U+FFFD).
std::string compact_json(const Json& value);
// Appends the text as a JSON string, exactly as compact_json writes one.
void append_json_string(BigString& out, std::string_view text);

// The cells of the engines that answer in JSON.
// Null stays null, a string is capped, anything else is its compact JSON
// text (not capped).
std::optional<std::string> capped_string_cell(const Json& value);
// Null or absent (nullptr) stays null; a string, or the compact JSON text of
// anything else, capped.
std::optional<std::string> capped_text_cell(const Json* value);
// Null is the empty text, a string stands as it is, anything else is its
// compact JSON text ("true", "42", "[1,2]").
std::string json_cell_text(const Json& value);

}  // namespace korvane::db
