// The database exports as the GUI calls them, for the tests.
#pragma once

#include <korvane_core.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_gui.h"

namespace korvane::test {

struct OpenArgs {
  std::string engine;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string database;
  std::string user;
  std::string password;
  std::string ssl_mode = "disable";
};

// Result record of a query, read back from the reply.
struct QueryReply {
  int32_t kind = -1;
  std::string error;  // kind 1
  std::vector<std::string> columns;
  std::vector<std::string> column_types;
  std::string rows_json;
  int64_t rows_affected = 0;
  int64_t elapsed_ms = 0;
  bool truncated = false;
};

inline Reply db_open(const std::string& id, const OpenArgs& a) {
  return call([&](DartPort p) {
    wire_korvane_api_db_open(p, wire_text(id), wire_text(a.engine), wire_text(a.host), a.port, wire_text(a.database),
                             wire_text(a.user), wire_text(a.password), wire_text(a.ssl_mode));
  });
}

inline Reply db_close(const std::string& id) {
  return call([&](DartPort p) { wire_korvane_api_db_close(p, wire_text(id)); });
}

inline QueryReply db_query(const std::string& id, const std::string& query, int32_t max_rows = 1000,
                           const std::string& database = "", bool read_only = false) {
  Reply reply = call([&](DartPort p) {
    if (read_only)
      wire_korvane_api_db_query_read_only(p, wire_text(id), wire_text(query), max_rows, wire_text(database));
    else
      wire_korvane_api_db_query(p, wire_text(id), wire_text(query), max_rows, wire_text(database));
  });
  QueryReply out;
  out.kind = reply.kind;
  if (reply.kind == 1) out.error = reply.payload.s;
  if (reply.kind != 0) return out;
  const Value& r = reply.payload;
  for (const auto& c : r[0].items) out.columns.push_back(c.s);
  for (const auto& t : r[1].items) out.column_types.push_back(t.s);
  out.rows_json = r[2].s;
  out.rows_affected = r[3].i;
  out.elapsed_ms = r[4].i;
  out.truncated = r[5].b;
  return out;
}

inline QueryReply db_query_read_only(const std::string& id, const std::string& query, int32_t max_rows = 1000,
                                     const std::string& database = "") {
  return db_query(id, query, max_rows, database, true);
}

}  // namespace korvane::test
