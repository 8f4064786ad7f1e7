// Neo4j over its transactional HTTP endpoint: one Cypher statement per
// request to "/db/{database}/tx/commit", read-only queries marked with the
// "access-mode: READ" header; the listings read node labels, their counts
// and the property keys of a sample of nodes.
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

namespace korvane::db::neo4j {

struct Handle {
  HttpEndpoint http;  // the user "neo4j" when none was given
};

// Builds the handle and proves it with "RETURN 1" on the database "neo4j".
boost::asio::awaitable<Result<std::shared_ptr<Handle>>> open(const ConnectionSettings& settings);

// The first statement result, or JSON null. An empty database is "neo4j".
boost::asio::awaitable<Result<Json>> query(const Handle& handle, std::string text, std::string database,
                                           bool read_only);

boost::asio::awaitable<Result<DbQueryResult>> run(const Handle& handle, std::string database, std::string text,
                                                  uint32_t max_rows, bool read_only);

boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(const Handle& handle);
boost::asio::awaitable<Result<std::vector<DbTableInfo>>> list_labels(const Handle& handle, std::string database);
boost::asio::awaitable<Result<std::vector<DbColumnInfo>>> list_properties(const Handle& handle, std::string database,
                                                                         std::string label);

// The texts of column `index` of a statement result's rows (rows that have
// such an element).
std::vector<std::string> column_values(const Json& result, size_t index);

}  // namespace korvane::db::neo4j
