// Cell texts shared by every engine: caps, binary prefixes, numbers, dates.
#include <gtest/gtest.h>

#include <limits>

#include "db/cell_text.h"
#include "db/result_table.h"

namespace korvane::db {
namespace {

// Joins n copies of piece; n of 0 gives an empty string.
std::string repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The limit is 4096 characters. "é" takes two bytes, so 4096 of them (8192 bytes) stay whole. 4097
// three-byte "€" signs are cut to 4096 with an ellipsis added.
TEST(CellText, CapCountsCharactersNotBytes) {
  EXPECT_EQ(cap_cell_text(repeat("a", 4096)), repeat("a", 4096));
  EXPECT_EQ(cap_cell_text(repeat("a", 4097)), repeat("a", 4096) + "…");
  EXPECT_EQ(cap_cell_text(repeat("é", 4096)), repeat("é", 4096));
  EXPECT_EQ(cap_cell_text(repeat("€", 4097)), repeat("€", 4096) + "…");
  EXPECT_EQ(cap_cell_text(""), "");
}

// Exactly 64 bytes are shown in full. A 65th byte adds an ellipsis and the total length, and empty
// input gives a bare "0x".
TEST(CellText, BinaryShowsAtMost64Bytes) {
  std::vector<uint8_t> bytes(65, 0xab);
  EXPECT_EQ(binary_cell_text(std::span(bytes).first(64)), "0x" + repeat("ab", 64));
  EXPECT_EQ(binary_cell_text(bytes), "0x" + repeat("ab", 64) + "… (65 bytes)");
  EXPECT_EQ(binary_cell_text(std::string_view("\x01\x02\xff", 3)), "0x0102ff");
  EXPECT_EQ(binary_cell_text(std::string_view()), "0x");
}

// 1e20 and 1e-7 are written out without an exponent. 1.1f gives "1.1" because the shortest text is
// taken for the float itself, not for its wider double value.
TEST(CellText, FloatsAreShortestPlainDecimals) {
  const std::vector<std::pair<double, std::string>> doubles{
      {1.5, "1.5"}, {0.1, "0.1"}, {-2.0, "-2"}, {1e20, "100000000000000000000"}, {1e-7, "0.0000001"}, {0.0, "0"}};
  for (const auto& [value, text] : doubles) EXPECT_EQ(float_text(value), text) << value;
  EXPECT_EQ(float_text(1.1f), "1.1");
  EXPECT_EQ(float_text(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(float_text(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(float_text(-std::numeric_limits<float>::infinity()), "-inf");
}

// date_text counts days from 1970-01-01. 19724 days is 2024-01-02, and 100'000'000 days is out of
// range, which gives nullopt. time_text takes nanoseconds since midnight and trims the fraction to
// 3, 6 or 9 digits: 500'000'000 gives ".500". datetime_text's last flag picks ISO form, with a "T"
// and "+00:00".
TEST(CellText, DatesAndTimes) {
  EXPECT_EQ(date_text(0), "1970-01-01");
  EXPECT_EQ(date_text(-1), "1969-12-31");
  EXPECT_EQ(date_text(19724), "2024-01-02");
  EXPECT_EQ(date_text(-719529), "-0001-12-31");
  EXPECT_EQ(date_text(100'000'000), std::nullopt);
  EXPECT_EQ(time_text(0), "00:00:00");
  EXPECT_EQ(time_text(500'000'000), "00:00:00.500");
  EXPECT_EQ(time_text(123'456'000), "00:00:00.123456");
  EXPECT_EQ(time_text(86'399'000'000'001), "23:59:59.000000001");
  EXPECT_EQ(datetime_text(1704164645, 0, false), "2024-01-02 03:04:05");
  EXPECT_EQ(datetime_text(1704164645, 250'000'000, true), "2024-01-02T03:04:05.250+00:00");
  EXPECT_EQ(datetime_text(-1, 0, true), "1969-12-31T23:59:59+00:00");
}

// Rows are written as JSON text as they arrive; what that writes must be
// exactly what the JSON library writes of the same strings.
TEST(CellText, JsonStringsAsTheJsonLibraryWritesThem) {
  std::string controls;
  // Every control character from 0 to 31, including NUL.
  for (char ch = 0; ch < 0x20; ++ch) controls += ch;
  const std::vector<std::string> texts{"",
                                       "plain",
                                       controls,
                                       "quote \" backslash \\ slash / delete \x7f",
                                       "é € 😀 \xef\xbf\xbf",
                                       "\xff",
                                       "a\xc3",
                                       "\xc0\x80 overlong",
                                       "\xed\xa0\x80 surrogate",
                                       "\xf4\x90\x80\x80 past U+10FFFF",
                                       "mixed \xe2\x82 \n \"é\""};
  for (const auto& text : texts) {
    BigString written = "[";
    append_json_string(written, text);
    written += ']';
    // The failure message dumps the text with invalid UTF-8 replaced and ASCII-only output, so
    // printing a bad string cannot throw.
    EXPECT_EQ(std::string_view(written), compact_json(Json::array({text}))) << Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

TEST(ResultTable, LimitKeepsColumnsAndMarksTruncation) {
  auto start = Clock::now();
  // A limit of 0 leaves no room from the start. finish still keeps the column names, and marks the
  // result truncated even though no row was offered.
  ResultTable none(0);
  none.set_columns({"a"}, {"INT4"});
  EXPECT_FALSE(none.room_for_row());
  auto empty = std::move(none).finish(start);
  EXPECT_EQ(empty.columns, std::vector<std::string>{"a"});
  EXPECT_EQ(empty.rows_json, "[]");
  EXPECT_TRUE(empty.truncated);

  ResultTable two(2);
  two.set_columns({"a", "b"}, {"", ""});
  ASSERT_TRUE(two.room_for_row());
  two.add_row({"1", std::nullopt});
  ASSERT_TRUE(two.room_for_row());
  two.add_row({"\"q\"", "\xff"});
  auto full = std::move(two).finish(start);
  // The invalid byte 0xff comes out as U+FFFD (EF BF BD). The limit of two was filled exactly, so
  // the result is not marked truncated.
  EXPECT_EQ(full.rows_json, "[[\"1\",null],[\"\\\"q\\\"\",\"\xEF\xBF\xBD\"]]");
  EXPECT_FALSE(full.truncated);

  // An empty result carries the affected-row count but no columns and no rows.
  auto nothing = empty_result(start, 4);
  EXPECT_EQ(nothing.rows_json, "[]");
  EXPECT_TRUE(nothing.columns.empty());
  EXPECT_EQ(nothing.rows_affected, 4);
  EXPECT_FALSE(nothing.truncated);
}

}  // namespace
}  // namespace korvane::db
