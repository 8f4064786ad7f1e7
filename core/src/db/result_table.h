// Collecting the rows of one query into the result record the GUI shows:
// the first row fixes the columns, rows past the limit mark the result
// truncated, and the cells become one compact JSON text at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/cell_text.h"
#include "models.h"

namespace korvane::db {

using Cell = std::optional<std::string>;
// Rows of a catalogue statement, every cell as text (absent for NULL).
using TextRows = std::vector<std::vector<Cell>>;
using Clock = std::chrono::steady_clock;

class ResultTable {
 public:
  explicit ResultTable(uint32_t max_rows) : max_rows_(max_rows) {}

  bool has_columns() const { return !columns_.empty(); }
  void set_columns(std::vector<std::string> names, std::vector<std::string> types) {
    columns_ = std::move(names);
    column_types_ = std::move(types);
  }
  // Whether one more row may be kept, besides `held` rows the reader keeps
  // aside for now; false (and truncated) once the limit is reached: the
  // reader stops there.
  bool room_for_row(size_t held = 0) {
    if (kept_rows_ + held < max_rows_) return true;
    truncated_ = true;
    return false;
  }
  void add_row(std::vector<Cell> cells);
  // A row written cell by cell, for readers that render straight from a
  // driver's buffers: begin_row, add_cell or add_null for each column,
  // end_row.
  void begin_row();
  void add_cell(std::string_view text);
  void add_null();
  void end_row();
  // The rows of a JSON reply up to the limit: each array a row of capped
  // string cells, anything else an empty row.
  void add_json_rows(const Json& rows);
  // Rows remained that were not read (a size bound stopped the reader).
  void mark_truncated() { truncated_ = true; }
  void add_affected(int64_t count) { rows_affected_ += count; }
  bool truncated() const { return truncated_; }
  size_t kept_rows() const { return kept_rows_; }

  DbQueryResult finish(Clock::time_point start) &&;

 private:
  uint32_t max_rows_;
  std::vector<std::string> columns_;
  std::vector<std::string> column_types_;
  // The kept rows as compact JSON text, still without the closing bracket:
  // a fraction of the memory and time a JSON tree of them would take.
  BigString rows_json_ = "[";
  size_t kept_rows_ = 0;
  int64_t rows_affected_ = 0;
  bool truncated_ = false;
};

// Milliseconds since `start`, truncated.
int64_t elapsed_ms(Clock::time_point start);

// A result whose rows are already JSON arrays (the consoles pass some of a
// reply's own values through); every column type is empty.
DbQueryResult json_result(std::vector<std::string> columns, const Json& rows, bool truncated,
                          Clock::time_point start);

// A result without columns or rows, for statements that return none.
DbQueryResult empty_result(Clock::time_point start, int64_t rows_affected);

}  // namespace korvane::db
