/*
 * Answers catalogue requests for a connection id across many database kinds: its databases, its
 * tables, a table's columns, and a table overview as JSON. Each public coroutine first resolves
 * the id to a connection handle and the database it names. It then checks the handle's variant
 * alternative in a fixed order and hands the request to that engine's module. PostgreSQL, MySQL
 * and SQLite fall through to on_sql_engine, which runs the matching Pg, MySql or Sqlite step on
 * the blocking pool. There, catalogue rows arrive as text cells, are read through cell_at and the
 * parse helpers, and are shaped into DbTableInfo, DbColumnInfo or an Overview.
 */
#include "db/catalog.h"

#include <map>
#include <string_view>

#include "async/blocking.h"
#include "db/cassandra/cassandra.h"
#include "db/catalog_statements.h"
#include "db/connections.h"
#include "db/decimal.h"
#include "db/http/elastic.h"
#include "db/http/influx.h"
#include "db/http/rabbitmq.h"
#include "db/redis/redis_console.h"
#include "text_helpers.h"

namespace korvane::db {

using namespace catalog_statements;

namespace {

// The handle a listing works on and the database it names: the caller's,
// else the one the connection was opened with.
struct Target {
  DbHandle handle;
  std::string database;
};

// A failed lookup or reopen returns its error unchanged.
boost::asio::awaitable<Result<Target>> resolve(const std::string& id, std::optional<std::string> database) {
  auto connection = get_connection(id);
  if (!connection) co_return Err{std::move(connection.error())};
  // Must run before the next line moves `database` into get_or_reopen. Without a caller's
  // database, the name falls back to the connection's own setting.
  std::string name = database ? *database : (*connection)->settings.database;
  auto handle = co_await get_or_reopen(*connection, std::move(database));
  if (!handle) co_return Err{std::move(handle.error())};
  co_return Target{std::move(*handle), std::move(name)};
}

// A null cell reads as empty text.
std::string text_of(const Cell& cell) { return cell.value_or(""); }

const Cell& cell_at(const std::vector<Cell>& row, size_t i) {
  static const Cell kNone;
  // Rows shorter than expected read their missing cells as null, through one shared static empty
  // cell.
  return i < row.size() ? row[i] : kNone;
}

// A null or non-numeric cell gives no value.
std::optional<int64_t> cell_i64(const Cell& cell) { return cell ? parse_i64(std::string_view(*cell)) : std::nullopt; }

// A boolean as the SQL engines write it in text ("t"/"true", or a number
// that is not 0).
std::optional<bool> parse_bool(const Cell& cell) {
  // For example, "2" is true, "0" is false, and "yes" or a null is unknown.
  if (!cell) return std::nullopt;
  if (*cell == "t" || *cell == "true") return true;
  if (*cell == "f" || *cell == "false") return false;
  if (auto n = parse_i64(std::string_view(*cell))) return *n != 0;
  return std::nullopt;
}

// ---- SQLite ----

constexpr const char* kSqliteTables =
    "SELECT name, type FROM sqlite_master WHERE type IN ('table','view') AND name NOT LIKE 'sqlite_%' ORDER BY name";

}  // namespace

// Doubles each occurrence of `quote`, so a"b with '"' becomes a""b; the result can sit inside that
// quote in SQL text.
std::string doubled(std::string_view text, char quote) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == quote) out += c;
  }
  return out;
}

// The last component counts, trailing slashes and "." components ignored.
std::string sqlite_database_name(std::string_view path) {
  std::string_view last;
  size_t start = 0;
  // Running up to start == size visits the empty part after a trailing slash, which is skipped
  // like ".".
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // For example, "/data/app.db/" gives "app.db", while "", "/" and "/a/.." all give "main".
  if (last.empty() || last == "..") return "main";
  return utf8_lossy(last);
}

namespace {

// ---- shared shapes ----

std::vector<std::string> first_column(const TextRows& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(text_of(cell_at(row, 0)));
  return names;
}

// name, data type, nullable (true when unreadable), primary key (false when
// unreadable), default: the shape of the PostgreSQL and MySQL column rows.
std::vector<DbColumnInfo> catalogue_columns(const TextRows& rows) {
  std::vector<DbColumnInfo> columns;
  for (const auto& row : rows) {
    columns.push_back(DbColumnInfo{.name = text_of(cell_at(row, 0)),
                                   .data_type = text_of(cell_at(row, 1)),
                                   .nullable = parse_bool(cell_at(row, 2)).value_or(true),
                                   .primary_key = parse_bool(cell_at(row, 3)).value_or(false),
                                   .default_value = cell_at(row, 4)});
  }
  return columns;
}

std::vector<DbColumnInfo> sqlite_columns(const TextRows& rows) {
  std::vector<DbColumnInfo> columns;
  for (const auto& row : rows) {
    columns.push_back(DbColumnInfo{.name = text_of(cell_at(row, 1)),
                                   .data_type = text_of(cell_at(row, 2)),
                                   .nullable = cell_i64(cell_at(row, 3)).value_or(0) == 0,
                                   .primary_key = cell_i64(cell_at(row, 5)).value_or(0) > 0,
                                   .default_value = cell_at(row, 4)});
  }
  return columns;
}

// Index rows (name, unique, column) sorted by index name become one index
// object each, its columns in row order.
Json group_index_rows(const TextRows& rows) {
  Json indexes = Json::array();
  // Maps each index name to its slot in `indexes`.
  std::map<std::string, size_t> position;
  for (const auto& row : rows) {
    std::string name = text_of(cell_at(row, 0));
    // The slot is recorded as the current size just before the new object is pushed there. Later
    // rows with the same name add to it wherever they occur, and `unique` comes from the first row
    // seen.
    auto [at, added] = position.try_emplace(name, indexes.size());
    if (added) {
      indexes.push_back(Json{{"name", name},
                             {"unique", parse_bool(cell_at(row, 1)).value_or(false)},
                             {"columns", Json::array()}});
    }
    indexes[at->second]["columns"].push_back(text_of(cell_at(row, 2)));
  }
  return indexes;
}

// Takes column positions, so one shape reads both the catalogue rows (0, 1, 2) and SQLite's
// foreign_key_list (3, 2, 4).
Json foreign_key_objects(const TextRows& rows, size_t column, size_t ref_table, size_t ref_column) {
  Json keys = Json::array();
  for (const auto& row : rows) {
    keys.push_back(Json{{"column", text_of(cell_at(row, column))},
                        {"ref_table", text_of(cell_at(row, ref_table))},
                        {"ref_column", text_of(cell_at(row, ref_column))}});
  }
  return keys;
}

// Each row is a grantee and a privilege, in that order.
Json grant_objects(const TextRows& rows) {
  Json grants = Json::array();
  for (const auto& row : rows)
    grants.push_back(Json{{"grantee", text_of(cell_at(row, 0))}, {"privilege", text_of(cell_at(row, 1))}});
  return grants;
}

// Holds the four lists of a table overview. Indexes, foreign keys and grants stay empty arrays for
// engines that report none.
struct Overview {
  std::vector<DbColumnInfo> columns;
  Json indexes = Json::array();
  Json foreign_keys = Json::array();
  Json grants = Json::array();

  // For the engines that know only a primary key: one index named
  // "PRIMARY KEY" over its columns, in column order, when there are any.
  static Overview with_primary_key(std::vector<DbColumnInfo> columns, bool unique) {
    Overview o{.columns = std::move(columns)};
    Json key_columns = Json::array();
    for (const auto& c : o.columns)
      if (c.primary_key) key_columns.push_back(c.name);
    if (!key_columns.empty())
      o.indexes.push_back(Json{{"name", "PRIMARY KEY"}, {"unique", unique}, {"columns", std::move(key_columns)}});
    return o;
  }

  // Serialises to compact JSON with the keys columns, indexes, foreign_keys and grants. Each
  // column gives name, type, nullable, pk and default, and a missing default becomes JSON null.
  std::string text() const {
    Json out = Json::object();
    // Set first, so a table with no columns still gives [] rather than null.
    out["columns"] = Json::array();
    for (const auto& c : columns) {
      out["columns"].push_back(Json{{"name", c.name},
                                    {"type", c.data_type},
                                    {"nullable", c.nullable},
                                    {"pk", c.primary_key},
                                    {"default", c.default_value ? Json(*c.default_value) : Json(nullptr)}});
    }
    out["indexes"] = indexes;
    out["foreign_keys"] = foreign_keys;
    out["grants"] = grants;
    return compact_json(out);
  }
};

// A catalogue query that fails leaves its list empty.
template <class Fetch>
Json optional_list(Fetch&& fetch, Json (*shape)(const TextRows&)) {
  // The thunk runs here, exactly once.
  auto rows = fetch();
  return rows ? shape(*rows) : Json::array();
}

// ---- per engine, on the blocking pool ----

// What a listing names: the database (resolved), PostgreSQL's schema, the
// table.
struct Names {
  std::string database;
  std::string schema;
  std::string table;
};

// Pg, MySql and Sqlite each offer databases, tables, columns and overview_lists with the same
// parameters, so the lambdas passed to on_sql_engine can call them without knowing the engine.
// They run synchronously on the blocking pool.
struct Pg {
  static Result<std::vector<std::string>> databases(pg::Pool& pool, const Names&) {
    auto rows = pg::fetch_text_rows(pool, kPgDatabases);
    if (!rows) return Err{std::move(rows.error())};
    return first_column(*rows);
  }
  static Result<std::vector<DbTableInfo>> tables(pg::Pool& pool, const Names&) {
    auto rows = pg::fetch_text_rows(pool, kPgTables);
    if (!rows) return Err{std::move(rows.error())};
    std::vector<DbTableInfo> tables;
    for (const auto& row : *rows) {
      // "v" and "m" are PostgreSQL's relkind codes for a view and a materialized view. An
      // unreadable row count becomes -1.
      std::string kind = text_of(cell_at(row, 2));
      tables.push_back(DbTableInfo{.schema = text_of(cell_at(row, 0)),
                                   .name = text_of(cell_at(row, 1)),
                                   .is_view = kind == "v" || kind == "m",
                                   .row_count = cell_i64(cell_at(row, 3)).value_or(-1)});
    }
    return tables;
  }
  // An empty schema means "public".
  static std::string schema_of(const Names& n) { return n.schema.empty() ? "public" : n.schema; }
  static Result<std::vector<DbColumnInfo>> columns(pg::Pool& pool, const Names& n) {
    auto rows = pg::fetch_text_rows(pool, kPgColumns, {schema_of(n), n.table});
    if (!rows) return Err{std::move(rows.error())};
    return catalogue_columns(*rows);
  }
  static Overview overview_lists(pg::Pool& pool, const Names& n) {
    std::string schema = schema_of(n);
    // Builds a thunk for optional_list. The statement and parameters are captured by value and the
    // pool by reference; the thunk runs before overview_lists returns.
    auto fetch = [&](const char* sql, std::vector<std::string> params) {
      return [&pool, sql, params] { return pg::fetch_text_rows(pool, sql, params); };
    };
    Overview o;
    // The index and foreign-key statements take the table first, while the grant statement takes
    // the schema first.
    o.indexes = optional_list(fetch(kPgIndexes, {n.table, schema}), group_index_rows);
    o.foreign_keys = optional_list(fetch(kPgForeignKeys, {n.table, schema}),
                                   [](const TextRows& r) { return foreign_key_objects(r, 0, 1, 2); });
    o.grants = optional_list(fetch(kPgGrants, {schema, n.table}), grant_objects);
    return o;
  }
};

struct MySql {
  static Result<std::vector<std::string>> databases(mysql::Pool& pool, const Names&) {
    auto rows = mysql::fetch_text_rows(pool, kMySqlDatabases);
    if (!rows) return Err{std::move(rows.error())};
    return first_column(*rows);
  }
  static Result<std::vector<DbTableInfo>> tables(mysql::Pool& pool, const Names& n) {
    // Lists the tables of the resolved database; "VIEW" in the second column marks a view.
    auto rows = mysql::fetch_text_rows(pool, kMySqlTables, {n.database});
    if (!rows) return Err{std::move(rows.error())};
    std::vector<DbTableInfo> tables;
    for (const auto& row : *rows) {
      tables.push_back(DbTableInfo{.name = text_of(cell_at(row, 0)),
                                   .is_view = text_of(cell_at(row, 1)) == "VIEW",
                                   .row_count = cell_i64(cell_at(row, 2)).value_or(-1)});
    }
    return tables;
  }
  static Result<std::vector<DbColumnInfo>> columns(mysql::Pool& pool, const Names& n) {
    auto rows = mysql::fetch_text_rows(pool, kMySqlColumns, {n.database, n.table});
    if (!rows) return Err{std::move(rows.error())};
    return catalogue_columns(*rows);
  }
  // All three statements take the database and the table, and a failed one leaves its list empty.
  static Overview overview_lists(mysql::Pool& pool, const Names& n) {
    auto fetch = [&](const char* sql) {
      return [&pool, sql, &n] { return mysql::fetch_text_rows(pool, sql, {n.database, n.table}); };
    };
    Overview o;
    o.indexes = optional_list(fetch(kMySqlIndexes), group_index_rows);
    o.foreign_keys =
        optional_list(fetch(kMySqlForeignKeys), [](const TextRows& r) { return foreign_key_objects(r, 0, 1, 2); });
    o.grants = optional_list(fetch(kMySqlGrants), grant_objects);
    return o;
  }
};

struct Sqlite {
  static Result<std::vector<std::string>> databases(sqlite::Pool&, const Names& n) {
    // The resolved database text is read as a file path and reduced to one name.
    return std::vector<std::string>{sqlite_database_name(n.database)};
  }
  static Result<std::vector<DbTableInfo>> tables(sqlite::Pool& pool, const Names&) {
    auto rows = sqlite::fetch_text_rows(pool, kSqliteTables);
    if (!rows) return Err{std::move(rows.error())};
    std::vector<DbTableInfo> tables;
    for (const auto& row : *rows) {
      std::string name = text_of(cell_at(row, 0));
      // Views are counted as tables are; a count that fails is unknown.
      auto counted = sqlite::fetch_text_rows(pool, "SELECT count(*) FROM \"" + doubled(name, '"') + "\"");
      int64_t count = -1;
      // A failed or empty count leaves -1.
      if (counted && !counted->empty()) count = cell_i64(cell_at(counted->front(), 0)).value_or(-1);
      tables.push_back(
          DbTableInfo{.name = std::move(name), .is_view = text_of(cell_at(row, 1)) == "view", .row_count = count});
    }
    return tables;
  }
  static std::string pragma(const char* name, const std::string& argument) {
    return std::string("PRAGMA ") + name + "('" + doubled(argument, '\'') + "')";
  }
  static Result<std::vector<DbColumnInfo>> columns(sqlite::Pool& pool, const Names& n) {
    auto rows = sqlite::fetch_text_rows(pool, pragma("table_info", n.table));
    if (!rows) return Err{std::move(rows.error())};
    return sqlite_columns(*rows);
  }
  static Overview overview_lists(sqlite::Pool& pool, const Names& n) {
    Overview o;
    // index_list: seq, name, unique, origin, partial; index_info: seqno, cid, name.
    if (auto indexes = sqlite::fetch_text_rows(pool, pragma("index_list", n.table))) {
      for (const auto& row : *indexes) {
        std::string name = text_of(cell_at(row, 1));
        Json columns = Json::array();
        if (auto info = sqlite::fetch_text_rows(pool, pragma("index_info", name))) {
          for (const auto& column : *info) columns.push_back(text_of(cell_at(column, 2)));
        }
        o.indexes.push_back(Json{{"name", name},
                                 {"unique", cell_i64(cell_at(row, 2)).value_or(0) != 0},
                                 {"columns", std::move(columns)}});
      }
    }
    // foreign_key_list: id, seq, table, from, to, ...
    o.foreign_keys = optional_list([&] { return sqlite::fetch_text_rows(pool, pragma("foreign_key_list", n.table)); },
                                   [](const TextRows& r) { return foreign_key_objects(r, 3, 2, 4); });
    return o;
  }
};

// Runs `step(engine, pool, names)` for a SQL handle on the blocking pool.
template <class R, class Step>
boost::asio::awaitable<Result<R>> on_sql_engine(const DbHandle& handle, Names names, Step step) {
  // `names` is captured by reference and moved into the task, so run may be called only once,
  // which the returns below ensure. The task holds a copy of the pool's shared_ptr, keeping the
  // pool alive while it runs on the blocking pool.
  auto run = [&](auto engine, auto pool) {
    return run_blocking([engine, pool, names = std::move(names), step]() -> Result<R> {
      return step(engine, *pool, names);
    });
  };
  if (auto* pool = std::get_if<std::shared_ptr<pg::Pool>>(&handle)) return run(Pg{}, *pool);
  if (auto* pool = std::get_if<std::shared_ptr<mysql::Pool>>(&handle)) return run(MySql{}, *pool);
  // Any handle not matched before must hold a SQLite pool, since std::get throws
  // std::bad_variant_access otherwise.
  return run(Sqlite{}, std::get<std::shared_ptr<sqlite::Pool>>(handle));
}

// The handle of a given kind, or null.
template <class H>
const H* handle_of(const Target& target) {
  auto* held = std::get_if<std::shared_ptr<H>>(&target.handle);
  return held ? held->get() : nullptr;
}

// The shared pointer of a handle of a given kind (for clients whose calls
// keep them alive), or null.
template <class H>
const std::shared_ptr<H>* shared_handle(const Target& target) {
  return std::get_if<std::shared_ptr<H>>(&target.handle);
}

// Carries the resolved database; schema and table stay empty for listings that need none.
Names names_of(const Target& target, std::string schema = {}, std::string table = {}) {
  return Names{target.database, std::move(schema), std::move(table)};
}

}  // namespace

// The handle kinds are checked in a fixed order, and the three SQL engines are reached only when
// no other kind matches.
boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(std::string id) {
  auto target = co_await resolve(id, std::nullopt);
  if (!target) co_return Err{std::move(target.error())};
  // Redis, InfluxDB, ClickHouse, Elasticsearch, RabbitMQ, Neo4j and Cassandra each ask their own
  // module; RabbitMQ answers with its vhosts and Cassandra with its keyspaces.
  if (auto* client = handle_of<redis::Client>(*target)) co_return co_await redis::list_databases(*client);
  if (auto* influx = handle_of<influx::Handle>(*target)) co_return co_await influx::list_databases(*influx);
  if (auto* clickhouse = handle_of<clickhouse::Handle>(*target)) co_return co_await clickhouse::list_databases(*clickhouse);
  if (auto* elastic = handle_of<elastic::Handle>(*target)) co_return co_await elastic::list_databases(*elastic);
  if (auto* broker = handle_of<rabbitmq::Handle>(*target)) co_return co_await rabbitmq::list_vhosts(*broker);
  if (auto* neo4j = handle_of<neo4j::Handle>(*target)) co_return co_await neo4j::list_databases(*neo4j);
  if (auto* session = handle_of<cql::Session>(*target)) co_return co_await cassandra::list_keyspaces(*session);
  // D1 names its one database by the id it was opened with.
  if (auto* d1 = handle_of<d1::Handle>(*target)) co_return std::vector<std::string>{d1->database_id};
  if (auto* client = shared_handle<mssql::Client>(*target)) co_return co_await mssql::list_databases(*client);
  if (auto* mongo = shared_handle<mongo::Handle>(*target)) co_return co_await mongo::list_databases(*mongo);
  // The awaitable is built here and awaited on the next line.
  auto listing = on_sql_engine<std::vector<std::string>>(
      target->handle, names_of(*target), [](auto engine, auto& pool, const Names& n) { return engine.databases(pool, n); });
  co_return co_await std::move(listing);
}

boost::asio::awaitable<Result<std::vector<DbTableInfo>>> list_tables(std::string id,
                                                                    std::optional<std::string> database) {
  auto target = co_await resolve(id, std::move(database));
  if (!target) co_return Err{std::move(target.error())};
  if (auto* client = handle_of<redis::Client>(*target))
    co_return co_await redis::list_key_groups(*client, redis::db_index(target->database));
  if (auto* influx = handle_of<influx::Handle>(*target))
    co_return co_await influx::list_measurements(*influx, target->database);
  if (auto* clickhouse = handle_of<clickhouse::Handle>(*target))
    co_return co_await clickhouse::list_tables(*clickhouse, target->database);
  // Elasticsearch lists its indices without using the database.
  if (auto* elastic = handle_of<elastic::Handle>(*target)) co_return co_await elastic::list_indices(*elastic);
  if (auto* broker = handle_of<rabbitmq::Handle>(*target))
    co_return co_await rabbitmq::list_queues(*broker, target->database);
  if (auto* neo4j = handle_of<neo4j::Handle>(*target)) co_return co_await neo4j::list_labels(*neo4j, target->database);
  if (auto* d1 = handle_of<d1::Handle>(*target)) co_return co_await d1::list_tables(*d1);
  if (auto* client = shared_handle<mssql::Client>(*target))
    co_return co_await mssql::list_tables(*client, target->database);
  if (auto* mongo = shared_handle<mongo::Handle>(*target))
    co_return co_await mongo::list_collections(*mongo, target->database);
  if (auto* session = handle_of<cql::Session>(*target))
    co_return co_await cassandra::list_tables(*session, target->database);
  auto listing = on_sql_engine<std::vector<DbTableInfo>>(
      target->handle, names_of(*target), [](auto engine, auto& pool, const Names& n) { return engine.tables(pool, n); });
  co_return co_await std::move(listing);
}

boost::asio::awaitable<Result<std::vector<DbColumnInfo>>> list_columns(std::string id,
                                                                      std::optional<std::string> database,
                                                                      std::string schema, std::string table) {
  auto target = co_await resolve(id, std::move(database));
  if (!target) co_return Err{std::move(target.error())};
  // Redis and RabbitMQ return fixed column sets without querying.
  if (handle_of<redis::Client>(*target)) co_return redis::browser_columns();
  if (auto* influx = handle_of<influx::Handle>(*target))
    co_return co_await influx::list_columns(*influx, target->database, std::move(table));
  if (auto* clickhouse = handle_of<clickhouse::Handle>(*target))
    co_return co_await clickhouse::list_columns(*clickhouse, target->database, std::move(table));
  if (auto* elastic = handle_of<elastic::Handle>(*target)) co_return co_await elastic::list_columns(*elastic, std::move(table));
  if (handle_of<rabbitmq::Handle>(*target)) co_return rabbitmq::message_columns();
  if (auto* neo4j = handle_of<neo4j::Handle>(*target))
    co_return co_await neo4j::list_properties(*neo4j, target->database, std::move(table));
  if (auto* d1 = handle_of<d1::Handle>(*target)) co_return co_await d1::list_columns(*d1, std::move(table));
  if (auto* client = shared_handle<mssql::Client>(*target))
    co_return co_await mssql::list_columns(*client, target->database, std::move(schema), std::move(table));
  if (auto* mongo = shared_handle<mongo::Handle>(*target))
    co_return co_await mongo::list_columns(*mongo, target->database, std::move(table));
  if (auto* session = handle_of<cql::Session>(*target))
    co_return co_await cassandra::list_columns(*session, target->database, std::move(table));
  auto listing = on_sql_engine<std::vector<DbColumnInfo>>(
      target->handle, names_of(*target, std::move(schema), std::move(table)),
      [](auto engine, auto& pool, const Names& n) { return engine.columns(pool, n); });
  co_return co_await std::move(listing);
}

// Engines without catalogue lists give columns only, and failing to list the columns fails the
// whole overview.
boost::asio::awaitable<Result<std::string>> table_overview(std::string id, std::optional<std::string> database,
                                                           std::string schema, std::string table) {
  auto target = co_await resolve(id, std::move(database));
  if (!target) co_return Err{std::move(target.error())};
  if (handle_of<redis::Client>(*target)) co_return Overview{.columns = redis::browser_columns()}.text();
  if (auto* influx = handle_of<influx::Handle>(*target)) {
    auto columns = co_await influx::list_columns(*influx, target->database, std::move(table));
    if (!columns) co_return Err{std::move(columns.error())};
    co_return Overview{.columns = std::move(*columns)}.text();
  }
  if (auto* clickhouse = handle_of<clickhouse::Handle>(*target)) {
    auto columns = co_await clickhouse::list_columns(*clickhouse, target->database, std::move(table));
    if (!columns) co_return Err{std::move(columns.error())};
    // ClickHouse's primary key shows as a non-unique index, while D1, SQL Server and Cassandra
    // mark theirs unique.
    co_return Overview::with_primary_key(std::move(*columns), false).text();
  }
  if (auto* elastic = handle_of<elastic::Handle>(*target)) {
    auto columns = co_await elastic::list_columns(*elastic, std::move(table));
    if (!columns) co_return Err{std::move(columns.error())};
    co_return Overview{.columns = std::move(*columns)}.text();
  }
  if (handle_of<rabbitmq::Handle>(*target)) co_return Overview{.columns = rabbitmq::message_columns()}.text();
  if (auto* neo4j = handle_of<neo4j::Handle>(*target)) {
    auto columns = co_await neo4j::list_properties(*neo4j, target->database, std::move(table));
    if (!columns) co_return Err{std::move(columns.error())};
    co_return Overview{.columns = std::move(*columns)}.text();
  }
  if (auto* d1 = handle_of<d1::Handle>(*target)) {
    auto columns = co_await d1::list_columns(*d1, std::move(table));
    if (!columns) co_return Err{std::move(columns.error())};
    co_return Overview::with_primary_key(std::move(*columns), true).text();
  }
  if (auto* client = shared_handle<mssql::Client>(*target)) {
    auto columns = co_await mssql::list_columns(*client, target->database, std::move(schema), std::move(table));
    if (!columns) co_return Err{std::move(columns.error())};
    co_return Overview::with_primary_key(std::move(*columns), true).text();
  }
  if (auto* mongo = shared_handle<mongo::Handle>(*target)) {
    // `table` is copied here because the next call moves it. The index result is then used
    // directly as the index list.
    auto columns = co_await mongo::list_columns(*mongo, target->database, table);
    if (!columns) co_return Err{std::move(columns.error())};
    auto indexes = co_await mongo::list_indexes(*mongo, target->database, std::move(table));
    co_return Overview{.columns = std::move(*columns), .indexes = std::move(indexes)}.text();
  }
  if (auto* session = handle_of<cql::Session>(*target)) {
    auto columns = co_await cassandra::list_columns(*session, target->database, std::move(table));
    if (!columns) co_return Err{std::move(columns.error())};
    co_return Overview::with_primary_key(std::move(*columns), true).text();
  }
  auto listing = on_sql_engine<std::string>(
      target->handle, names_of(*target, std::move(schema), std::move(table)),
      [](auto engine, auto& pool, const Names& n) -> Result<std::string> {
        // Columns are fetched first, and a failure there fails the overview; failures inside
        // overview_lists only leave their lists empty.
        auto columns = engine.columns(pool, n);
        if (!columns) return Err{std::move(columns.error())};
        // overview_lists returns a fresh Overview, so the columns are moved in afterwards.
        Overview o = engine.overview_lists(pool, n);
        o.columns = std::move(*columns);
        return o.text();
      });
  co_return co_await std::move(listing);
}

}  // namespace korvane::db
