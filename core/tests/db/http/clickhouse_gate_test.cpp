// What the read-only gate refuses on ClickHouse beyond its words, against
// the real server: a function that connects to a host it is given, and
// SETTINGS that do more than limit or format a read (compile writes code
// into the server's data folder and runs a compiler through a shell).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/http/clickhouse_program.h"
#include "support/loopback.h"

namespace korvane::test {
namespace {

// Connections that arrive at a listening socket of loopback while it runs,
// each read for what its peer sent first and closed at once (so that the
// peer gives up at once instead of waiting for an answer).
class Listener {
 public:
  Listener() : socket_(listen_loopback(port_)), thread_([this] { run(); }) {}
  ~Listener() {
    stop_ = true;
    thread_.join();
    ::close(socket_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }
  std::vector<std::string> arrived() {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd waiting{socket_, POLLIN, 0};
      if (::poll(&waiting, 1, 50) != 1) continue;
      int peer = ::accept(socket_, nullptr, nullptr);
      if (peer < 0) continue;
      std::string first(256, '\0');
      pollfd readable{peer, POLLIN, 0};
      ssize_t n = ::poll(&readable, 1, 5000) == 1 ? ::read(peer, first.data(), first.size()) : 0;
      first.resize(n > 0 ? static_cast<size_t>(n) : 0);
      {
        // Kept before the peer sees the close, so before its query ends.
        std::lock_guard lock(mutex_);
        arrived_.push_back(first);
      }
      ::close(peer);
    }
  }

  uint16_t port_ = 0;
  int socket_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> arrived_;
  std::thread thread_;
};

// hasColumnInTable with a host asks that server over the native protocol,
// signing in as the querying user: a listener on loopback receives the
// greeting, also when a quoted name spells the function with escapes
// (\x43 for C, \N for nothing), when DESCRIBE works out a subquery's
// columns and when the host stands in the second list of the parametric form
// f(params)(args). Through the gate nothing arrives.
TEST(ClickHouseGate, HasColumnInTableWithAHostConnectsOutAndIsRefused) {
  OpenedConnection c("ch-host", clickhouse_args(running->port()));
  const std::string refusal = "`hasColumnInTable` with a host connects to that host — not allowed in read-only mode";
  const std::string escapes = "quoted names with the escapes \\x or \\N are not allowed in read-only mode";
  // HOST stands for the listener's address.
  auto with_host = [](std::string query, const std::string& host) {
    return query.replace(query.find("HOST"), 4, host);
  };
  const std::string reaching[] = {
      "SELECT hasColumnInTable(HOST, 'default', 'one', 'dummy')",
      "SELECT `has\\x43olumnInTable`(HOST, 'default', 'one', 'dummy')",
      "SELECT `hasColumn\\NInTable`(HOST, 'default', 'one', 'dummy')",
      "DESCRIBE TABLE (SELECT hasColumnInTable(HOST, 'default', 'one', 'dummy') AS x)",
      "SELECT hasColumnInTable(1)(HOST, 'default', 'one', 'dummy')",
  };
  for (const auto& query : reaching) {
    Listener listener;
    db_query(c.id, with_host(query, "'127.0.0.1:" + std::to_string(listener.port()) + "'"));
    auto arrived = listener.arrived();
    ASSERT_FALSE(arrived.empty()) << query;
    EXPECT_NE(arrived.front().find("ClickHouse"), std::string::npos);
  }
  Listener listener;
  const std::string host = "'127.0.0.1:" + std::to_string(listener.port()) + "'";
  const std::pair<std::string, std::string> rows[] = {
      {"select hasColumnInTable(" + host + ", 'default', 'one', 'dummy')", refusal},
      {"SELECT 1 WHERE hasColumnInTable(" + host + ", 'default', 'one', 'dummy')", refusal},
      {"select hasColumnInTable(" + host + ", 'default', 'pw', 'default', 'one', 'dummy')", refusal},
      {with_host(reaching[1], host), escapes},
      {with_host(reaching[2], host), escapes},
      {with_host(reaching[3], host), refusal},
      {with_host(reaching[4], host), refusal},
      {"describe table (select hasColumnInTable('system', 'one', 'dummy') as x)", ""},
      {"select hasColumnInTable('system', 'one', 'dummy')", ""},
  };
  for (const auto& [query, error] : rows) EXPECT_EQ(db_query_read_only(c.id, query).error, error) << query;
  EXPECT_TRUE(listener.arrived().empty());
}

TEST(ClickHouseGate, SettingsThatDoMoreThanLimitAReadAreRefused) {
  OpenedConnection c("ch-settings-gate", clickhouse_args(running->port()));
  const std::string grouped = "select number % 3 as k, count() from numbers(10) group by k";
  // The installed server writes the code and runs the compiler, which
  // Debian does not ship.
  EXPECT_NE(db_query(c.id, grouped + " settings compile = 1, min_count_to_compile = 0").error.find("Cannot compile code"),
            std::string::npos);
  auto refused = [](const std::string& name) {
    return "setting `" + name + "` does more than limit or format a read — not allowed in read-only mode";
  };
  const std::pair<std::string, std::string> rows[] = {
      {grouped + " settings compile = 1, min_count_to_compile = 0", refused("compile")},
      {grouped + " SETTINGS max_threads = 1, min_count_to_compile = 0", refused("min_count_to_compile")},
      {"select 1 settings log_queries = 1", refused("log_queries")},
      {"select 1 settings max_threads = 1, max_execution_time = 5, output_format_json_quote_64bit_integers = 0", ""},
  };
  for (const auto& [query, error] : rows) EXPECT_EQ(db_query_read_only(c.id, query).error, error) << query;
}

}  // namespace
}  // namespace korvane::test
