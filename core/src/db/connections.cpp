#include "db/connections.h"

#include <fmt/format.h>


#include "async/blocking.h"
#include "db/cassandra/cassandra.h"
#include "net/host_text.h"
#include "util/process_wide.h"
#include "util/session_table.h"

namespace korvane::db {

namespace {

SessionTable<DbConnection>& table() { return process_wide<SessionTable<DbConnection>>(); }


bool keeps_pool_per_database(const std::string& engine) { return engine == "postgres" || engine == "mysql"; }

// An engine's opened pool, client or handle as the connection's handle.
template <class Held>
Result<DbHandle> as_handle(Result<std::shared_ptr<Held>> opened) {
  if (!opened) return Err{std::move(opened.error())};
  return DbHandle(std::move(*opened));
}

}  // namespace

boost::asio::awaitable<Result<DbHandle>> open_connection(ConnectionSettings settings) {
  // An IPv6 address typed in brackets is the same server as without them:
  // every engine takes it bare, and those that build a URL bracket it again.
  // (D1's host is an account id, never in that form.)
  settings.host = net::bare_host(std::move(settings.host));
  const std::string& engine = settings.engine;
  if (engine == "postgres") {
    auto job = [settings] { return as_handle(pg::open_pool(settings)); };
    co_return co_await run_blocking(std::move(job));
  }
  if (engine == "mysql") {
    auto job = [settings] { return as_handle(mysql::open_pool(settings)); };
    co_return co_await run_blocking(std::move(job));
  }
  if (engine == "sqlite") {
    auto job = [settings] { return as_handle(sqlite::open_pool(settings)); };
    co_return co_await run_blocking(std::move(job));
  }
  if (engine == "influxdb") co_return as_handle(co_await influx::open(settings));
  if (engine == "d1") co_return as_handle(co_await d1::open(settings));
  if (engine == "neo4j") co_return as_handle(co_await neo4j::open(settings));
  if (engine == "clickhouse") co_return as_handle(co_await clickhouse::open(settings));
  if (engine == "rabbitmq") co_return as_handle(co_await rabbitmq::open(settings));
  if (engine == "elasticsearch") co_return as_handle(co_await elastic::open(settings));
  if (engine == "cassandra") co_return as_handle(co_await cassandra::open(settings));
  if (engine == "redis") co_return as_handle(co_await redis::open_client(settings));
  if (engine == "mssql") co_return as_handle(co_await mssql::open(settings));
  if (engine == "mongodb") co_return as_handle(co_await mongo::open(settings));
  co_return Err{fmt::format("unsupported database engine: {}", engine)};
}

void store_connection(const std::string& id, std::shared_ptr<DbConnection> connection) {
  // The replaced connection is released outside the table's lock: whoever
  // holds it last closes its pools.
  table().put(id, std::move(connection));
}

Result<std::shared_ptr<DbConnection>> get_connection(const std::string& id) {
  auto connection = table().find(id);
  if (!connection) return Err{std::string(kConnectionNotFound)};
  return connection;
}

boost::asio::awaitable<void> close_connection(std::string id) {
  // Out of the table first, so the wait below holds up no other call.
  auto removed = table().remove(id);
  if (!removed) co_return;
  // The SQL pools close here, the Redis client ends the commands running on
  // it, and the Redis, Cassandra and SQL Server clients the connections they
  // are making; the other engines' clients end with their last reference.
  std::vector<DbHandle> handles;
  {
    std::lock_guard lock(removed->handles_mutex);
    for (auto& [name, handle] : removed->handles) handles.push_back(handle);
  }
  auto close_all = [handles = std::move(handles)] {
    for (const auto& handle : handles) {
      std::visit(
          [](const auto& held) {
            // close_pool is found in the engine's namespace.
            if constexpr (requires { close_pool(*held); }) close_pool(*held);
            using Held = std::decay_t<decltype(*held)>;
            if constexpr (std::is_same_v<Held, redis::Client> || std::is_same_v<Held, cql::Session> ||
                          std::is_same_v<Held, mssql::Client>)
              held->close();
          },
          handle);
    }
  };
  co_await run_blocking(std::move(close_all));
}

boost::asio::awaitable<Result<DbHandle>> get_or_reopen(std::shared_ptr<DbConnection> connection,
                                                       std::optional<std::string> database) {
  const ConnectionSettings& stored = connection->settings;
  std::string key = stored.database;
  if (keeps_pool_per_database(stored.engine) && database) key = *database;
  {
    std::lock_guard lock(connection->handles_mutex);
    if (auto it = connection->handles.find(key); it != connection->handles.end()) co_return it->second;
  }
  if (!keeps_pool_per_database(stored.engine)) co_return Err{std::string(kConnectionClosed)};
  ConnectionSettings settings = stored;
  settings.database = key;
  auto opened = co_await open_connection(std::move(settings));
  if (!opened) co_return opened;
  std::lock_guard lock(connection->handles_mutex);
  connection->handles[key] = *opened;
  co_return opened;
}

}  // namespace korvane::db
