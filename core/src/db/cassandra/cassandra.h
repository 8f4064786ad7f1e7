// Cassandra connections over our CQL session: the open, queries with the
// keyspace switch and paging, and the schema listings from system_schema.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "db/cassandra/cql_session.h"
#include "db/result_table.h"
#include "db/settings.h"
#include "models.h"
#include "util/result.h"

namespace korvane::db::cassandra {

// Connects to the one node (signing in when a user name is given) and, when
// a database is given, switches to that keyspace; a keyspace that cannot be
// chosen does not fail the open. "require" encrypts without checking the
// certificate, "verify-ca" and "verify-full" check certificate and host name,
// the other known modes connect in clear.
boost::asio::awaitable<Result<std::shared_ptr<cql::Session>>> open(const ConnectionSettings& settings);

// Switches to `keyspace` when it is not empty, then runs the statement and
// reads its pages until `max_rows` rows are kept and one more is seen.
boost::asio::awaitable<Result<DbQueryResult>> run(const cql::Session& session, std::string keyspace, std::string query,
                                                  uint32_t max_rows);

// Every row of a statement, each cell as its text (absent for a null).
boost::asio::awaitable<Result<TextRows>> query_text_rows(const cql::Session& session, std::string statement);

boost::asio::awaitable<Result<std::vector<std::string>>> list_keyspaces(const cql::Session& session);
boost::asio::awaitable<Result<std::vector<DbTableInfo>>> list_tables(const cql::Session& session, std::string keyspace);
boost::asio::awaitable<Result<std::vector<DbColumnInfo>>> list_columns(const cql::Session& session, std::string keyspace,
                                                                       std::string table);

}  // namespace korvane::db::cassandra
