// Cloudflare D1 over the Cloudflare API: each statement is one POST to the
// database's "/query" endpoint with the API token as bearer, always over
// HTTPS with certificate checks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "db/http/http_client.h"
#include "db/result_table.h"
#include "db/settings.h"
#include "models.h"
#include "util/result.h"

namespace korvane::db::d1 {

struct Handle {
  std::string account_id;
  std::string database_id;
  std::string api_token;
  std::shared_ptr<HttpClient> client;
};

// Builds the handle (account id = host, database id = database, token =
// password) and proves it with "SELECT 1".
boost::asio::awaitable<Result<std::shared_ptr<Handle>>> open(const ConnectionSettings& settings);

// The first statement result, or JSON null.
boost::asio::awaitable<Result<Json>> query(const Handle& handle, std::string sql);

boost::asio::awaitable<Result<DbQueryResult>> run(const Handle& handle, std::string sql, uint32_t max_rows);

boost::asio::awaitable<Result<std::vector<DbTableInfo>>> list_tables(const Handle& handle);
boost::asio::awaitable<Result<std::vector<DbColumnInfo>>> list_columns(const Handle& handle, std::string table);

}  // namespace korvane::db::d1
