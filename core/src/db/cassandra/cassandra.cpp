/*
 * Runs CQL against Cassandra through cql::Session coroutines and turns the responses into the
 * catalog's text forms. open maps the connection's SSL mode to a TLS use, connects and optionally
 * selects a keyspace. run pages through a user query into a ResultTable under a row cap and a byte
 * cap. query_text_rows pages a schema statement into rows of cell texts and fails past the byte
 * cap. The three list functions build keyspace, table and column listings on top of it, quoting
 * names by doubling single quotes.
 */
#include "db/cassandra/cassandra.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/cassandra/cql_value.h"
#include "db/catalog.h"

namespace korvane::db::cassandra {

namespace asio = boost::asio;

namespace {

// System-schema statements. Names are inserted with fmt inside quoted CQL literals, which is why
// callers double their single quotes first.
constexpr const char* kKeyspaces = "SELECT keyspace_name FROM system_schema.keyspaces";
constexpr const char* kTables = "SELECT table_name FROM system_schema.tables WHERE keyspace_name = '{}'";
constexpr const char* kColumns =
    "SELECT column_name, type, kind FROM system_schema.columns                      "
    "WHERE keyspace_name = '{}' AND table_name = '{}'";

// Pages of one result add up to at most this many bytes; past it a query
// result stops (truncated) and a listing fails.
constexpr size_t kMaxResultBytes = cql::kMaxBodySize;

// Each raw cell is rendered by its own column's CQL type; the row and the column list are matched
// by index.
std::vector<Cell> row_texts(const std::vector<cql::Column>& columns, const std::vector<cql::RawCell>& row) {
  std::vector<Cell> cells;
  cells.reserve(row.size());
  for (size_t i = 0; i < row.size(); ++i) cells.push_back(cql_cell_text(columns[i].type, row[i]));
  return cells;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<cql::Session>>> open(const ConnectionSettings& s) {
  auto mode = tls_mode(s.ssl_mode);
  if (!mode) co_return Err{std::move(mode.error())};
  // A node listens for TLS or for plain connections, so the preferring
  // modes cannot try one and fall back: they connect in clear.
  cql::TlsUse tls = *mode == TlsMode::Verified   ? cql::TlsUse::Verified
                    : *mode == TlsMode::Required ? cql::TlsUse::Unverified
                                                 : cql::TlsUse::None;
  auto session = std::make_shared<cql::Session>(
      cql::SessionSettings{.host = s.host, .port = s.port, .tls = tls, .user = s.user, .password = s.password});
  auto connected = co_await session->connect();
  if (!connected) co_return Err{std::move(connected.error())};
  if (!s.database.empty()) {
    auto used = co_await session->use_keyspace(s.database);
    (void)used;  // an open succeeds without the keyspace
  }
  co_return session;
}

asio::awaitable<Result<DbQueryResult>> run(const cql::Session& session, std::string keyspace, std::string query,
                                           uint32_t max_rows) {
  auto start = Clock::now();
  if (!keyspace.empty()) {
    // The keyspace is switched on the shared session before the query runs, so unqualified table
    // names in the query resolve in it.
    auto used = co_await session.use_keyspace(std::move(keyspace));
    if (!used) co_return Err{std::move(used.error())};
  }
  ResultTable table(max_rows);
  std::optional<std::string> paging_state;
  size_t received = 0;
  while (true) {
    auto page = co_await session.query(query, std::move(paging_state));
    if (!page) co_return Err{std::move(page.error())};
    // A response that is not Rows, such as a schema change or a void result, ends paging. The
    // table then holds no rows, or the rows gathered so far.
    if (page->kind != cql::Response::Kind::Rows) break;
    // Column names and types are taken from the first Rows page only.
    if (!table.has_columns()) {
      std::vector<std::string> names, types;
      for (const auto& column : page->columns) {
        names.push_back(column.name);
        types.push_back(cql::type_name(column.type));
      }
      table.set_columns(std::move(names), std::move(types));
    }
    bool full = false;
    for (const auto& row : page->rows) {
      if (!table.room_for_row()) {
        full = true;
        break;
      }
      table.add_row(row_texts(page->columns, row));
    }
    // Paging stops when max_rows is reached or the server sends no paging state. Only after this
    // check is the page's size added, so the byte cap is tested only when another page is pending.
    if (full || !page->paging_state) break;
    received += page->body_size;
    // Reaching the byte cap while more pages remain marks the table truncated instead of failing,
    // unlike query_text_rows.
    if (received >= kMaxResultBytes) {
      table.mark_truncated();
      break;
    }
    paging_state = std::move(page->paging_state);
  }
  co_return std::move(table).finish(start);
}

asio::awaitable<Result<TextRows>> query_text_rows(const cql::Session& session, std::string statement) {
  TextRows rows;
  std::optional<std::string> paging_state;
  size_t received = 0;
  while (true) {
    auto page = co_await session.query(statement, std::move(paging_state));
    if (!page) co_return Err{std::move(page.error())};
    if (page->kind != cql::Response::Kind::Rows) break;
    received += page->body_size;
    // Here the byte total is checked before the page's rows are kept, and exceeding it fails the
    // whole listing; the message states the cap in whole MiB.
    if (received > kMaxResultBytes) {
      co_return Err{fmt::format("the Cassandra result is larger than {} MiB", kMaxResultBytes / (1024 * 1024))};
    }
    for (const auto& row : page->rows) rows.push_back(row_texts(page->columns, row));
    if (!page->paging_state) break;
    paging_state = std::move(page->paging_state);
  }
  co_return rows;
}

asio::awaitable<Result<std::vector<std::string>>> list_keyspaces(const cql::Session& session) {
  auto rows = co_await query_text_rows(session, kKeyspaces);
  if (!rows) co_return Err{std::move(rows.error())};
  std::vector<std::string> names;
  for (const auto& row : *rows)
    if (!row.empty()) names.push_back(row[0].value_or(""));
  std::stable_sort(names.begin(), names.end());
  co_return names;
}

asio::awaitable<Result<std::vector<DbTableInfo>>> list_tables(const cql::Session& session, std::string keyspace) {
  auto rows = co_await query_text_rows(session, fmt::format(kTables, doubled(keyspace, '\'')));
  if (!rows) co_return Err{std::move(rows.error())};
  std::vector<DbTableInfo> tables;
  for (const auto& row : *rows)
    if (!row.empty() && row[0]) tables.push_back(DbTableInfo{.name = *row[0]});
  // stable_sort orders by name only, keeping the server's order among equal names.
  std::stable_sort(tables.begin(), tables.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  co_return tables;
}

asio::awaitable<Result<std::vector<DbColumnInfo>>> list_columns(const cql::Session& session, std::string keyspace,
                                                                std::string table) {
  auto statement = fmt::format(kColumns, doubled(keyspace, '\''), doubled(table, '\''));
  auto rows = co_await query_text_rows(session, std::move(statement));
  if (!rows) co_return Err{std::move(rows.error())};
  std::vector<DbColumnInfo> columns;
  for (const auto& row : *rows) {
    auto cell = [&](size_t i) { return i < row.size() && row[i] ? *row[i] : std::string(); };
    std::string kind = cell(2);
    // Partition-key and clustering columns are marked as primary key and not nullable; every other
    // kind, such as regular or static, is nullable.
    bool key = kind == "partition_key" || kind == "clustering";
    columns.push_back(DbColumnInfo{.name = cell(0), .data_type = cell(1), .nullable = !key, .primary_key = key});
  }
  co_return columns;
}

}  // namespace korvane::db::cassandra
