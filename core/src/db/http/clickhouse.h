// ClickHouse over its HTTP interface: one POST per statement with the
// statement as the body and replies in the JSONCompact format; read-only
// queries carry the server's own read-only setting, and the listings read
// the system tables.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/http/http_client.h"
#include "db/result_table.h"
#include "db/settings.h"
#include "models.h"
#include "util/result.h"

namespace korvane::db::clickhouse {

struct Handle {
  HttpEndpoint http;
  // The database the connection was opened with.
  std::string database;
};

// Builds the handle (certificates are checked also for TLS mode "require")
// and proves it with "SELECT 1".
boost::asio::awaitable<Result<std::shared_ptr<Handle>>> open(const ConnectionSettings& settings);

// The reply's document, or nothing for a blank reply (statements without a
// result set). Read-only queries run with the setting readonly=2; an account
// the server already keeps read-only refuses that setting, and the query
// then runs without it once a probe shows the refusal is the account's.
boost::asio::awaitable<Result<std::optional<Json>>> query(const Handle& handle, std::string text,
                                                          std::string database, bool read_only);

// Whether an error text is the server refusing to change "readonly".
bool is_readonly_setting_refused(std::string_view error);

// `text` as a string literal: backslashes doubled, quotes escaped.
std::string literal(std::string_view text);

// `start` is when the caller began (the lookup and gate count).
boost::asio::awaitable<Result<DbQueryResult>> run(const Handle& handle, std::string database, std::string text,
                                                  uint32_t max_rows, bool read_only, Clock::time_point start);

boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(const Handle& handle);
boost::asio::awaitable<Result<std::vector<DbTableInfo>>> list_tables(const Handle& handle, std::string database);
boost::asio::awaitable<Result<std::vector<DbColumnInfo>>> list_columns(const Handle& handle, std::string database,
                                                                      std::string table);

}  // namespace korvane::db::clickhouse
