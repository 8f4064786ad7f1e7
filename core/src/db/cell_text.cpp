/*
 * Builds the cell texts the GUI shows. Long text is cut at a code-point count by counting UTF-8
 * lead bytes, binary becomes lower-case hex with a byte-count suffix past the shown prefix, floats
 * use the shortest round-tripping fixed form, and dates and times come from epoch counts through
 * std::chrono's civil calendar. JSON strings are written by hand with the same escapes the JSON
 * library uses, and handed to the library only when the text is not valid UTF-8.
 */
#include "db/cell_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>

#include "text_helpers.h"

namespace korvane::db {

namespace {

// Byte offset just past the first `chars` code points, or npos when the text
// has no more than that. Counts lead bytes only, so one pass and no copy.
size_t offset_after_chars(std::string_view text, size_t chars) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a code point, so only lead bytes are counted; for
    // "héllo" and chars 2 the scan returns 3, the offset of the first "l".
    if ((static_cast<uint8_t>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == chars) return i;
    ++seen;
  }
  return std::string_view::npos;
}

template <class F>
std::string shortest_fixed(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The fixed form of a double can run to hundreds of digits (1e300 alone prints 301), hence the
  // large buffer; fmt's own formatting is the fallback if it still overflows.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", value);
  return std::string(buffer, end);
}

std::string fraction_text(uint32_t nanoseconds) {
  // The fraction uses the fewest of 3, 6 or 9 digits that keep it whole: 500000000 gives ".500",
  // 1500000 gives ".001500", 123 gives ".000000123".
  if (nanoseconds == 0) return {};
  if (nanoseconds % 1'000'000 == 0) return fmt::format(".{:03}", nanoseconds / 1'000'000);
  if (nanoseconds % 1'000 == 0) return fmt::format(".{:06}", nanoseconds / 1'000);
  return fmt::format(".{:09}", nanoseconds);
}

}  // namespace

std::string cap_cell_text(std::string text) {
  // No more bytes than the limit means no more characters either.
  if (text.size() <= kCellCharLimit) return text;
  // Text longer in bytes than the limit can still hold no more code points than it (multi-byte
  // characters), and is then kept whole.
  size_t cut = offset_after_chars(text, kCellCharLimit);
  if (cut == std::string::npos) return text;
  // The cut falls on a lead byte, so no code point is split before the ellipsis.
  text.resize(cut);
  text += "…";
  return text;
}

std::string cap_cell_view(std::string_view text) {
  // The byte-size shortcut and the scan are the same as in cap_cell_text, but only the kept prefix
  // is copied out of the view.
  size_t cut = text.size() <= kCellCharLimit ? std::string_view::npos : offset_after_chars(text, kCellCharLimit);
  if (cut == std::string_view::npos) return std::string(text);
  std::string kept(text.substr(0, cut));
  kept += "…";
  return kept;
}

std::string binary_cell_text(std::span<const uint8_t> bytes) {
  // 64 bytes show in full; 65 show the first 64 as 128 hex digits followed by "… (65 bytes)".
  if (bytes.size() <= kBinaryShownBytes) return "0x" + to_hex_lower(bytes);
  return fmt::format("0x{}… ({} bytes)", to_hex_lower(bytes.first(kBinaryShownBytes)), bytes.size());
}

std::string float_text(double value) { return shortest_fixed(value); }
std::string float_text(float value) { return shortest_fixed(value); }

std::optional<std::string> date_text(int64_t days_since_1970) {
  using namespace std::chrono;
  // std::chrono's calendar covers years -32767..32767.
  if (days_since_1970 < -12'687'428 || days_since_1970 > 11'248'737) return std::nullopt;
  year_month_day ymd{sys_days{days{days_since_1970}}};
  int y = static_cast<int>(ymd.year());
  // Years past four digits or below zero take a sign: -1 prints as "-0001", 10000 as "+10000".
  std::string year = (y < 0 || y > 9999) ? fmt::format("{:+05}", y) : fmt::format("{:04}", y);
  return fmt::format("{}-{:02}-{:02}", year, static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string time_text(int64_t nanoseconds_of_day) {
  int64_t seconds = nanoseconds_of_day / 1'000'000'000;
  auto nanos = static_cast<uint32_t>(nanoseconds_of_day % 1'000'000'000);
  // Hours are not reduced modulo 24; 3723000000000 nanoseconds gives "01:02:03".
  return fmt::format("{:02}:{:02}:{:02}{}", seconds / 3600, seconds / 60 % 60, seconds % 60, fraction_text(nanos));
}

std::optional<std::string> datetime_text(int64_t seconds_since_1970, uint32_t nanoseconds, bool utc) {
  // Division truncates toward zero, so a negative remainder is moved into the previous day: -1
  // second becomes day -1 and 86399 seconds, that is 1969-12-31 23:59:59.
  int64_t days = seconds_since_1970 / 86400;
  int64_t rest = seconds_since_1970 % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  auto date = date_text(days);
  if (!date) return std::nullopt;
  std::string time = time_text(rest * 1'000'000'000 + nanoseconds);
  return utc ? *date + "T" + time + "+00:00" : *date + " " + time;
}

// Compact (no indent), non-ASCII kept as UTF-8 rather than escaped, and invalid UTF-8 replaced
// instead of throwing.
std::string compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void append_json_string(BigString& out, std::string_view text) {
  // Text that is not UTF-8 is mended the JSON library's way.
  bool ascii = std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<uint8_t>(ch) < 0x80; });
  if (!ascii && utf8_error(text)) {
    const std::string mended = compact_json(Json(std::string(text)));
    out.append(mended.data(), mended.size());
    return;
  }
  out += '"';
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto ch = static_cast<uint8_t>(text[i]);
    // Bytes from 0x80 up pass through unescaped, matching compact_json's UTF-8 output; runs of
    // such safe bytes are copied in one append.
    if (ch >= 0x20 && ch != '"' && ch != '\\') continue;
    out.append(text.substr(copied, i - copied));
    copied = i + 1;
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", ch); break;
    }
  }
  out.append(text.substr(copied));
  out += '"';
}

std::optional<std::string> capped_string_cell(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return cap_cell_text(value.get<std::string>());
  return compact_json(value);
}

std::optional<std::string> capped_text_cell(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  return cap_cell_text(json_cell_text(*value));
}

std::string json_cell_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return compact_json(value);
}

}  // namespace korvane::db
