// The database exports as the GUI calls them, for the tests.
#pragma once

#include <gtest/gtest.h>
#include <korvane_core.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/fake_gui.h"

namespace korvane::test {

struct OpenArgs {
  std::string engine;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // Initialised here so that callers naming only some members get no
  // missing-initialiser warnings.
  std::string database{};
  std::string user{};
  std::string password{};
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

// A connection opened for one test (the open must succeed) and closed at
// its end.
struct OpenedConnection {
  OpenedConnection(const std::string& name, const OpenArgs& a) : id(name) {
    auto reply = db_open(id, a);
    EXPECT_EQ(reply.kind, 0) << reply.payload.s;
  }
  ~OpenedConnection() { db_close(id); }
  OpenedConnection(const OpenedConnection&) = delete;
  OpenedConnection& operator=(const OpenedConnection&) = delete;
  std::string id;
};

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
  Value& r = reply.payload;
  for (const auto& c : r[0].items) out.columns.push_back(c.s);
  for (const auto& t : r[1].items) out.column_types.push_back(t.s);
  out.rows_json = std::move(r.items.at(2).s);
  out.rows_affected = r[3].i;
  out.elapsed_ms = r[4].i;
  out.truncated = r[5].b;
  return out;
}

inline QueryReply db_query_read_only(const std::string& id, const std::string& query, int32_t max_rows = 1000,
                                     const std::string& database = "") {
  return db_query(id, query, max_rows, database, true);
}

// The first cell of every row that `query` gives on `id`, as text; none
// (and a test failure) when it fails.
inline std::vector<std::string> first_cells(const std::string& id, const std::string& query) {
  auto reply = db_query(id, query, 100000);
  EXPECT_EQ(reply.error, "") << query;
  std::vector<std::string> cells;
  if (reply.kind != 0) return cells;
  for (const auto& row : nlohmann::json::parse(reply.rows_json)) cells.push_back(row.at(0).get<std::string>());
  return cells;
}

// A listing reply: the error text, or the entries as one line each
// ("schema|name|view|rows" for tables, "name|type|null|pk|default" for
// columns, where a missing default is "-"), so a test compares whole lists.
struct ListReply {
  int32_t kind = -1;
  std::string error;
  std::vector<std::string> items;
};

// The one cell each of `overlapping` queries of one row and one column gave
// when sent together on `id`: with a query that names its server session
// (and waits a little), the sessions of the connection's pool.
inline std::set<std::string> single_cells_of_burst(const std::string& id, const std::string& query,
                                                   size_t overlapping) {
  auto replies = burst(overlapping, [&](DartPort p, size_t) {
    wire_korvane_api_db_query(p, wire_text(id), wire_text(query), 10, wire_text(""));
  });
  std::set<std::string> cells;
  for (auto& reply : replies) {
    EXPECT_EQ(reply.kind, 0) << reply.payload.s;
    // The rows' JSON is [["cell"]].
    if (reply.kind == 0) cells.insert(reply.payload[2].s.substr(3, reply.payload[2].s.size() - 6));
  }
  return cells;
}

inline ListReply list_reply(const Reply& reply, std::string (*line)(const Value&)) {
  ListReply out;
  out.kind = reply.kind;
  if (reply.kind == 1) out.error = reply.payload.s;
  if (reply.kind == 0)
    for (const auto& item : reply.payload.items) out.items.push_back(line(item));
  return out;
}

inline ListReply db_databases(const std::string& id) {
  Reply reply = call([&](DartPort p) { wire_korvane_api_db_databases(p, wire_text(id)); });
  return list_reply(reply, [](const Value& v) { return v.s; });
}

inline ListReply db_tables(const std::string& id, const std::string& database = "") {
  Reply reply = call([&](DartPort p) { wire_korvane_api_db_tables(p, wire_text(id), wire_text(database)); });
  return list_reply(reply, [](const Value& v) {
    return v[0].s + "|" + v[1].s + "|" + (v[2].b ? "view" : "table") + "|" + std::to_string(v[3].i);
  });
}

inline ListReply db_columns(const std::string& id, const std::string& database, const std::string& schema,
                            const std::string& table) {
  Reply reply = call([&](DartPort p) {
    wire_korvane_api_db_columns(p, wire_text(id), wire_text(database), wire_text(schema), wire_text(table));
  });
  return list_reply(reply, [](const Value& v) {
    return v[0].s + "|" + v[1].s + "|" + (v[2].b ? "null" : "not null") + "|" + (v[3].b ? "pk" : "") + "|" +
           (v[4].is_null() ? "-" : v[4].s);
  });
}

// The overview's JSON text, or the error text.
inline Reply db_table_overview(const std::string& id, const std::string& database, const std::string& schema,
                               const std::string& table) {
  return call([&](DartPort p) {
    wire_korvane_api_db_table_overview(p, wire_text(id), wire_text(database), wire_text(schema), wire_text(table));
  });
}

}  // namespace korvane::test
