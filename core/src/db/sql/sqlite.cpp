#include "db/sql/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "text_helpers.h"
#include "util/files.h"

namespace korvane::db::sqlite {

struct Connection {
  ~Connection() { sqlite3_close_v2(db); }
  sqlite3* db = nullptr;
};

namespace {

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

std::string error_text(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// Opened without SQLITE_OPEN_CREATE, so a missing file is an error and not
// a new empty database; without SQLITE_OPEN_URI, so the path is only a path.
Result<std::unique_ptr<Connection>> open(const std::string& path, bool read_only) {
  auto c = std::make_unique<Connection>();
  int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (sqlite3_open_v2(path.c_str(), &c->db, flags, nullptr) != SQLITE_OK) {
    // "unable to open database file" says nothing of why; at the process's
    // limit of open files the system's text does.
    int err = c->db ? sqlite3_system_errno(c->db) : 0;
    return Err{files::naming_descriptor_shortage(error_text(c->db), err)};
  }
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_timeout(c->db, 5000);
  return c;
}

Result<void> exec(Connection& c, const char* sql) {
  if (sqlite3_exec(c.db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Err{error_text(c.db)};
  return {};
}

// The type name of a column: its declared type by SQLite's affinity rules,
// or, for an expression, the storage class of its first value.
std::string column_type(sqlite3_stmt* stmt, int column) {
  const char* declared = sqlite3_column_decltype(stmt, column);
  if (!declared || !*declared) {
    switch (sqlite3_column_type(stmt, column)) {
      case SQLITE_INTEGER: return "INTEGER";
      case SQLITE_FLOAT: return "REAL";
      case SQLITE_TEXT: return "TEXT";
      case SQLITE_BLOB: return "BLOB";
      default: return "NULL";
    }
  }
  const std::string lower = ascii_lower(declared);
  if (lower == "boolean" || lower == "bool") return "BOOLEAN";
  if (lower == "date") return "DATE";
  if (lower == "time") return "TIME";
  if (lower == "datetime" || lower == "timestamp") return "DATETIME";
  if (lower.find("int") != std::string::npos) return "INTEGER";
  if (lower.find("char") != std::string::npos || lower.find("clob") != std::string::npos ||
      lower.find("text") != std::string::npos)
    return "TEXT";
  if (lower.find("blob") != std::string::npos) return "BLOB";
  if (lower.find("real") != std::string::npos || lower.find("floa") != std::string::npos ||
      lower.find("doub") != std::string::npos)
    return "REAL";
  return "NUMERIC";
}

Cell cell_text(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_INTEGER: return fmt::format("{}", sqlite3_column_int64(stmt, column));
    case SQLITE_FLOAT: return float_text(sqlite3_column_double(stmt, column));
    case SQLITE_TEXT: {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      std::string_view value(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
      // TEXT that is not UTF-8 (cast(x'ff' as text)) shows as its bytes.
      if (utf8_error(value)) return binary_cell_text(value);
      return cap_cell_text(std::string(value));
    }
    case SQLITE_BLOB: {
      auto data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, column));
      return binary_cell_text(std::span(data, static_cast<size_t>(sqlite3_column_bytes(stmt, column))));
    }
    default: return "<value>";
  }
}

// Statements run in order. Past the row limit, rows are no longer kept: a
// statement that only reads stops there, one that writes still runs to its
// end, and the statements after it still run.
Result<void> run_statements(Connection& c, const std::string& query, ResultTable& out) {
  const char* next = query.c_str();
  const char* end = next + query.size();
  while (next < end) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(c.db, next, static_cast<int>(end - next), &raw, &next) != SQLITE_OK)
      return Err{error_text(c.db)};
    if (!raw) continue;  // white space or a comment
    Statement stmt(raw, &sqlite3_finalize);
    bool reads_only = sqlite3_stmt_readonly(raw);
    bool keeping = !out.truncated();
    while (true) {
      int step = sqlite3_step(raw);
      if (step == SQLITE_DONE) break;
      if (step != SQLITE_ROW) return Err{error_text(c.db)};
      if (!keeping) {
        if (reads_only) break;
        continue;
      }
      int columns = sqlite3_column_count(raw);
      if (!out.has_columns()) {
        std::vector<std::string> names, types;
        for (int i = 0; i < columns; ++i) {
          names.emplace_back(sqlite3_column_name(raw, i));
          types.push_back(column_type(raw, i));
        }
        out.set_columns(std::move(names), std::move(types));
      }
      if (!out.room_for_row()) {
        keeping = false;
        if (reads_only) break;
        continue;
      }
      std::vector<Cell> cells;
      cells.reserve(columns);
      for (int i = 0; i < columns; ++i) cells.push_back(cell_text(raw, i));
      out.add_row(std::move(cells));
    }
    if (!reads_only) out.add_affected(sqlite3_changes64(c.db));
  }
  return {};
}

}  // namespace

void close_pool(Pool& pool) { pool.close(); }

Result<std::shared_ptr<Pool>> open_pool(const ConnectionSettings& s) {
  std::string path = s.database;
  // A file opens at once: nothing to stop or to time.
  auto connect = [path](const StopSignal*, Pool::Clock::time_point) -> Result<std::unique_ptr<Connection>> {
    auto c = open(path, false);
    if (!c) return c;
    if (auto keys = exec(**c, "PRAGMA foreign_keys = ON"); !keys) return Err{std::move(keys.error())};
    return c;
  };
  auto healthy = [](Connection&) { return true; };
  PoolSettings settings;
  settings.acquire_timeout = std::chrono::seconds(30);
  auto pool = std::make_shared<Pool>(settings, std::move(connect), std::move(healthy));
  auto first = pool->acquire();
  if (!first) return Err{std::move(first.error())};
  return pool;
}

Result<void> run_query(Pool& pool, const std::string& query, ResultTable& out) {
  auto lease = pool.acquire();
  if (!lease) return Err{std::move(lease.error())};
  return run_statements(**lease, query, out);
}

Result<void> run_query_read_only(const std::string& path, const std::string& query, ResultTable& out) {
  auto c = open(path, true);
  if (!c) return Err{std::move(c.error())};
  if (auto guarded = exec(**c, "PRAGMA query_only = ON"); !guarded) return guarded;
  return run_statements(**c, query, out);
}

Result<TextRows> fetch_text_rows(Pool& pool, const std::string& sql) {
  auto lease = pool.acquire();
  if (!lease) return Err{std::move(lease.error())};
  Connection& c = **lease;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(c.db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    return Err{error_text(c.db)};
  if (!raw) return TextRows{};
  Statement stmt(raw, &sqlite3_finalize);
  TextRows rows;
  while (true) {
    int step = sqlite3_step(raw);
    if (step == SQLITE_DONE) return rows;
    if (step != SQLITE_ROW) return Err{error_text(c.db)};
    auto& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(raw); ++i) {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
      if (!text) {
        row.emplace_back();
      } else {
        row.emplace_back(std::string(text, static_cast<size_t>(sqlite3_column_bytes(raw, i))));
      }
    }
  }
}

}  // namespace korvane::db::sqlite
