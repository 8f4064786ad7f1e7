// Running one query typed by the user on an open connection, read-only on
// request, and shaping what comes back into the GUI's result record.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "models.h"
#include "util/result.h"

namespace korvane::db {

// `database`: the database to run in, the connection's own when absent.
boost::asio::awaitable<Result<DbQueryResult>> run_query(std::string id, std::string query, uint32_t max_rows,
                                                        std::optional<std::string> database, bool read_only);

}  // namespace korvane::db
