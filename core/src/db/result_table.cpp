/*
 * Builds the JSON text of a query's rows and packs it, with columns, timing and the truncated
 * flag, into a DbQueryResult. Rows go in whole through add_row, or piece by piece through
 * begin_row, add_cell or add_null, and end_row in that order. Commas are placed by looking at the
 * last thing written. finish closes the array and consumes the table.
 */
#include "db/result_table.h"

namespace korvane::db {

void ResultTable::add_row(std::vector<Cell> cells) {
  begin_row();
  for (const auto& cell : cells) cell ? add_cell(*cell) : add_null();
  end_row();
}

void ResultTable::begin_row() {
  // kept_rows_ counts finished rows, so every row after the first is preceded by a comma, as in
  // [["a"],["b"].
  if (kept_rows_ > 0) rows_json_ += ',';
  rows_json_ += '[';
}

void ResultTable::add_cell(std::string_view text) {
  // The last character is '[' only right after begin_row, so the first cell of a row gets no
  // comma.
  if (rows_json_.back() != '[') rows_json_ += ',';
  append_json_string(rows_json_, text);
}

void ResultTable::add_null() {
  if (rows_json_.back() != '[') rows_json_ += ',';
  rows_json_ += "null";
}

void ResultTable::end_row() {
  rows_json_ += ']';
  ++kept_rows_;
}

DbQueryResult ResultTable::finish(Clock::time_point start) && {
  DbQueryResult result;
  result.columns = std::move(columns_);
  result.column_types = std::move(column_types_);
  rows_json_ += ']';
  result.rows_json = std::move(rows_json_);
  result.rows_affected = rows_affected_;
  result.elapsed_ms = elapsed_ms(start);
  result.truncated = truncated_;
  return result;
}

void ResultTable::add_json_rows(const Json& rows) {
  for (const auto& row : rows) {
    // Stops at the row limit, which room_for_row also marks as truncated.
    if (!room_for_row()) break;
    std::vector<Cell> cells;
    if (row.is_array())
      for (const auto& value : row) cells.push_back(capped_string_cell(value));
    add_row(std::move(cells));
  }
}

int64_t elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

DbQueryResult json_result(std::vector<std::string> columns, const Json& rows, bool truncated,
                          Clock::time_point start) {
  DbQueryResult result;
  result.column_types.assign(columns.size(), "");
  result.columns = std::move(columns);
  const std::string text = compact_json(rows);
  // The rows of a JSON tree are rendered once to compact text, since the result holds only the
  // text.
  result.rows_json.assign(text.data(), text.size());
  result.elapsed_ms = elapsed_ms(start);
  result.truncated = truncated;
  return result;
}

DbQueryResult empty_result(Clock::time_point start, int64_t rows_affected) {
  DbQueryResult result;
  result.rows_json = "[]";
  result.rows_affected = rows_affected;
  result.elapsed_ms = elapsed_ms(start);
  return result;
}

}  // namespace korvane::db
