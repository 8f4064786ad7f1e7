// InfluxDB 1.x over its HTTP API: InfluxQL queries (GET for reads, POST
// for the rest), line-protocol writes typed as "INSERT ...", and the
// listings of databases, measurements and their tag and field keys.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "db/cell_text.h"
#include "db/http/http_client.h"
#include "db/settings.h"
#include "models.h"
#include "util/result.h"

namespace korvane::db::influx {

struct Handle {
  HttpEndpoint http;
};

// Builds the handle and proves it with "SHOW DATABASES".
boost::asio::awaitable<Result<std::shared_ptr<Handle>>> open(const ConnectionSettings& settings);

// The first series of the first result, or JSON null.
boost::asio::awaitable<Result<Json>> query(const Handle& handle, std::string database, std::string text,
                                           bool read_only);

boost::asio::awaitable<Result<DbQueryResult>> run(const Handle& handle, std::string database, std::string text,
                                                  uint32_t max_rows, bool read_only);

boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(const Handle& handle);
boost::asio::awaitable<Result<std::vector<DbTableInfo>>> list_measurements(const Handle& handle,
                                                                          std::string database);
boost::asio::awaitable<Result<std::vector<DbColumnInfo>>> list_columns(const Handle& handle, std::string database,
                                                                      std::string measurement);

// The texts of column `index` of a series' rows (rows that are arrays with
// such an element).
std::vector<std::string> column_values(const Json& series, size_t index);

}  // namespace korvane::db::influx
