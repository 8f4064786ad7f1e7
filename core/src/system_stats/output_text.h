// Reading numbers and lines out of text that remote commands printed. The
// text is untrusted: nothing here fails or reads out of bounds, whatever it
// holds; a piece that is not a number simply does not parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace korvane::system_stats {

// Trims Unicode white space at both ends.
std::string_view trim(std::string_view text);
// The white-space-separated pieces (Unicode white space).
std::vector<std::string_view> tokens(std::string_view text);
// The lines split at "\n", each without a trailing "\r"; no empty last line
// after a final line feed.
std::vector<std::string_view> lines(std::string_view text);
// The first of lines(text), or empty.
std::string_view first_line(std::string_view text);

// Decimal integers: an optional "+" and digits only, within range.
std::optional<uint64_t> parse_u64(std::string_view text);
std::optional<uint32_t> parse_u32(std::string_view text);
// parse_u64, with 0 for a piece that does not parse.
uint64_t u64_or_zero(std::string_view text);

// Decimal floating point with optional sign and exponent, or "inf",
// "infinity", "nan" in any case. Too large gives infinity, too small zero.
std::optional<double> parse_f64(std::string_view text);
std::optional<float> parse_f32(std::string_view text);

// Truncated towards zero; NaN and negatives give 0, 2^64 and above the
// largest value.
uint64_t saturating_u64(double value);

// used / total × 100 in single precision; the caller checks total is not 0.
float percent(uint64_t used, uint64_t total);

}  // namespace korvane::system_stats
