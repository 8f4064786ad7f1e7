#include "db/result_table.h"

namespace korvane::db {

void ResultTable::add_row(std::vector<Cell> cells) {
  Json row = Json::array();
  for (auto& cell : cells) row.push_back(cell ? Json(std::move(*cell)) : Json(nullptr));
  rows_.push_back(std::move(row));
}

DbQueryResult ResultTable::finish(Clock::time_point start) && {
  DbQueryResult result;
  result.columns = std::move(columns_);
  result.column_types = std::move(column_types_);
  result.rows_json = compact_json(rows_);
  result.rows_affected = rows_affected_;
  result.elapsed_ms = elapsed_ms(start);
  result.truncated = truncated_;
  return result;
}

void ResultTable::add_json_rows(const Json& rows) {
  for (const auto& row : rows) {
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
  result.rows_json = compact_json(rows);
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
