// Elasticsearch over its REST API: the console's commands (searches, and
// inserting, updating and deleting documents, creating indices), and the
// listings of the cluster, its indices and an index's mapped fields.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/http/http_client.h"
#include "db/settings.h"
#include "models.h"
#include "util/result.h"

namespace korvane::db::elastic {

// The most hits one search may return from a server with the default
// index.max_result_window: a larger "size" is refused by the server, so the
// row limit of a search is capped here (a negative limit from the GUI
// arrives as 4294967295).
inline constexpr uint32_t kSearchWindow = 10'000;

struct Handle {
  HttpEndpoint http;
};

// Builds the handle and proves it with a GET of "/".
boost::asio::awaitable<Result<std::shared_ptr<Handle>>> open(const ConnectionSettings& settings);

// One request: the reply's JSON (null when blank). A refusal is the
// server's "error"."reason" when it gives one, else "HTTP {status}: {first
// line of the body}".
boost::asio::awaitable<Result<Json>> request(const Handle& handle, std::string method, std::string path,
                                             std::optional<Json> body);

boost::asio::awaitable<Result<DbQueryResult>> run(const Handle& handle, std::string line, uint32_t max_rows,
                                                  bool read_only);

// The cluster's name ("elasticsearch" when it gives none).
boost::asio::awaitable<Result<std::vector<std::string>>> list_databases(const Handle& handle);
boost::asio::awaitable<Result<std::vector<DbTableInfo>>> list_indices(const Handle& handle);
// The top-level fields of the index's mapping.
boost::asio::awaitable<Result<std::vector<DbColumnInfo>>> list_columns(const Handle& handle, std::string index);

// An index expression in a path: patterns and lists keep '*', ',', ':' and
// '+' readable.
std::string encode_index_name(std::string_view index);

}  // namespace korvane::db::elastic
