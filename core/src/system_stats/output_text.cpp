/*
 * Tokenizes and parses command output without trusting it. White space is found by space_len,
 * which recognises ASCII and multi-byte UTF-8 spaces byte by byte. Numbers have their shape
 * checked by hand before std::from_chars converts them. Every index is checked against the text
 * size, and a failure becomes an empty optional.
 */
#include "system_stats/output_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "text_helpers.h"

namespace korvane::system_stats {

namespace {

// Length in bytes of the Unicode white-space character at `i`, or 0. The
// characters above ASCII begin with bytes that never continue a UTF-8
// sequence, so a byte-wise scan cannot match inside another character.
size_t space_len(std::string_view s, size_t i) {
  // Reads past the end give 0, which matches no white-space byte, so a multi-byte space cut off at
  // the end of the text is not counted.
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned char b = at(i);
  if (b == ' ' || (b >= 0x09 && b <= 0x0D)) return 1;
  if (b == 0xC2 && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) return 2;
  if (b == 0xE1 && at(i + 1) == 0x9A && at(i + 2) == 0x80) return 3;  // U+1680
  if (b == 0xE2 && at(i + 1) == 0x80) {
    unsigned c = at(i + 2);
    if ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (b == 0xE2 && at(i + 1) == 0x81 && at(i + 2) == 0x9F) return 3;  // U+205F
  if (b == 0xE3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// A decimal number's shape: digits with an optional point and exponent.
// Returns the power of ten of its leading digit (roughly), which tells an
// overflow from an underflow when the value is out of range.
std::optional<long> decimal_magnitude(std::string_view body) {
  size_t i = 0;
  long int_digits = 0;
  long leading_fraction_zeros = 0;
  bool any_digit = false;
  bool nonzero_seen = false;
  while (i < body.size() && is_ascii_digit(body[i])) {
    any_digit = true;
    if (body[i] != '0') nonzero_seen = true;
    // Integer digits count only from the first non-zero one, so leading zeros do not raise the
    // magnitude.
    if (nonzero_seen) ++int_digits;
    ++i;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_ascii_digit(body[i])) {
      any_digit = true;
      if (body[i] != '0') nonzero_seen = true;
      // Zeros right after the point, before any non-zero digit, lower the magnitude of a value
      // below 1.
      if (!nonzero_seen) ++leading_fraction_zeros;
      ++i;
    }
  }
  if (!any_digit) return std::nullopt;
  long exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative = body[i++] == '-';
    if (i == body.size()) return std::nullopt;
    for (; i < body.size(); ++i) {
      if (!is_ascii_digit(body[i])) return std::nullopt;
      // Accumulation stops past a million, so a very long exponent cannot overflow long; such a
      // value is far outside any float range either way.
      if (exponent < 1'000'000) exponent = exponent * 10 + (body[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  if (i != body.size()) return std::nullopt;
  // "123.4e2" has three integer digits and exponent 2, giving 5. "0.0012" has none and two leading
  // fraction zeros, giving -2. Only the sign matters to the caller.
  return int_digits > 0 ? int_digits + exponent : exponent - leading_fraction_zeros;
}

template <class F>
std::optional<F> parse_float(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const F sign = negative ? F(-1) : F(1);
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) return sign * std::numeric_limits<F>::infinity();
  if (ascii_iequals(body, "nan")) return std::numeric_limits<F>::quiet_NaN();
  // The shape check runs first, so forms from_chars would otherwise accept, such as a second sign
  // ("--5"), are rejected. On an out-of-range result the magnitude picks the answer: infinity for
  // 1e400 as a double, signed zero for 1e-400.
  auto magnitude = decimal_magnitude(body);
  if (!magnitude) return std::nullopt;
  F value{};
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    return sign * (*magnitude > 0 ? std::numeric_limits<F>::infinity() : F(0));
  }
  if (ec != std::errc{} || end != body.data() + body.size()) return std::nullopt;
  return sign * value;
}

template <class U>
std::optional<U> parse_unsigned(std::string_view text) {
  // from_chars takes no '+', so one is stripped here. Requiring a digit next rejects a second
  // sign, a bare "+" and empty text. The end check rejects trailing characters, and a value past
  // the type's range fails as out of range.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || !is_ascii_digit(text[0])) return std::nullopt;
  U value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (size_t n = space_len(text, begin)) begin += n;
  size_t end = begin;
  for (size_t i = begin; i < text.size();) {
    if (size_t n = space_len(text, i)) {
      i += n;
    } else {
      end = ++i;
    }
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    // Runs of any white space separate pieces, so leading, trailing or repeated spaces produce no
    // empty tokens.
    if (size_t n = space_len(text, i)) {
      i += n;
      continue;
    }
    size_t start = i;
    while (i < text.size() && space_len(text, i) == 0) ++i;
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string_view first_line(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return text;
  std::string_view line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  // The loop stops once nothing is left. So "a\r\nb\n" gives "a" and "b" with no empty third line,
  // while "a\n\nb" keeps its empty middle line.
  while (!text.empty()) {
    out.push_back(first_line(text));
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<uint64_t> parse_u64(std::string_view text) { return parse_unsigned<uint64_t>(text); }
std::optional<uint32_t> parse_u32(std::string_view text) { return parse_unsigned<uint32_t>(text); }
uint64_t u64_or_zero(std::string_view text) { return parse_u64(text).value_or(0); }

std::optional<double> parse_f64(std::string_view text) { return parse_float<double>(text); }
std::optional<float> parse_f32(std::string_view text) { return parse_float<float>(text); }

uint64_t saturating_u64(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  // The bound keeps the conversion defined. Values from 2^63 up to just under 2^64 still fit the
  // unsigned result.
  if (value >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

float percent(uint64_t used, uint64_t total) {
  return static_cast<float>(used) / static_cast<float>(total) * 100.0f;
}

}  // namespace korvane::system_stats
