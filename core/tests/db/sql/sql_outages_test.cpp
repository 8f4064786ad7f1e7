// PostgreSQL and MariaDB connections kept open as the GUI keeps them (one
// open, then queries on the same id) while the server and the network do
// what real ones do: end idle sessions, restart, go silent. The servers live
// on a loopback of the program's own, whose packets a test can drop, and
// keepalive gives up after 3 s of silence instead of 60 (ShortKeepalive).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "db/db_calls.h"
#include "db/servers.h"
#include "db/silent_query.h"
#include "net/tcp_keepalive.h"
#include "support/own_process.h"
#include "support/silent_network.h"

namespace korvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] const bool in_private_network = (enter_private_network(), true);

std::unique_ptr<PostgresServer> postgres;
std::unique_ptr<MariadbServer> mariadb;
const auto* const kPostgres = ::testing::AddGlobalTestEnvironment(new ProgramServer<PostgresServer>(postgres));
const auto* const kMariadb = ::testing::AddGlobalTestEnvironment(new ProgramServer<MariadbServer>(mariadb));

// ShortKeepalive's bound, and what a loaded machine may add to it before
// the answer comes.
constexpr auto kBound = 3s;
constexpr auto kSlack = 5s;

// What differs between the engines for the same events.
struct Engine {
  const char* name;
  uint16_t (*port)();
  void (*restart)();
  const char* sleep;  // a statement that sleeps {} seconds and gives [["1"]]
  // Makes the server end sessions idle for 2 s, for those that start from
  // now on; and undoes it.
  const char* short_idle_timeout;
  const char* usual_idle_timeout;
};

const Engine kEngines[] = {
    {"postgres", [] { return postgres->port(); }, [] { postgres->restart(); }, "SELECT 1 FROM pg_sleep({})",
     "ALTER ROLE korvane SET idle_session_timeout = '2s'", "ALTER ROLE korvane RESET idle_session_timeout"},
    {"mysql", [] { return mariadb->port(); }, [] { mariadb->restart(); }, "SELECT 1 FROM (SELECT SLEEP({})) AS s",
     "SET GLOBAL wait_timeout = 2", "SET GLOBAL wait_timeout = DEFAULT"},
};

// Client sockets of this program to `port` (its namespace's own table), but
// those closed and only waiting out TIME_WAIT.
size_t connections_to(uint16_t port) {
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  size_t count = 0;
  const std::string remote_port = fmt::format(":{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote.ends_with(remote_port) && state != "06") ++count;
  }
  return count;
}

class Outages : public ::testing::TestWithParam<Engine> {
 protected:
  OpenArgs args() const {
    OpenArgs a;
    a.engine = GetParam().name;
    a.port = GetParam().port();
    a.database = "app";
    a.user = kDbUser;
    a.password = kDbPassword;
    return a;
  }
  std::string sleep(int seconds) const { return fmt::format(fmt::runtime(GetParam().sleep), seconds); }

  // Makes the connection's pool hold two connections, as after two queries
  // that overlapped.
  void pool_two(const std::string& id) const {
    auto replies = burst(2, [&](DartPort p, size_t) {
      wire_korvane_api_db_query(p, wire_text(id), wire_text(sleep(1)), 10, wire_text(""));
    });
    for (const auto& reply : replies) ASSERT_EQ(reply.kind, 0) << reply.payload.s;
  }

  // Queries on the connection, read-only and not, all give rows.
  static void queries_run(const std::string& id) {
    for (bool read_only : {false, true, false, true}) {
      auto reply = db_query(id, "SELECT 1", 10, "", read_only);
      EXPECT_EQ(reply.rows_json, R"([["1"]])") << read_only << " " << reply.error;
    }
  }

 private:
  ShortKeepalive keepalive_;
};

// A server setting for the length of a test, undone however the test ends.
class ServerSetting {
 public:
  ServerSetting(const OpenArgs& args, const char* set, const char* unset) : args_(args), unset_(unset) {
    OpenedConnection admin("admin", args_);
    EXPECT_EQ(db_query(admin.id, set).error, "");
  }
  ~ServerSetting() {
    OpenedConnection admin("admin", args_);
    EXPECT_EQ(db_query(admin.id, unset_).error, "");
  }

 private:
  OpenArgs args_;
  const char* unset_;
};

TEST_P(Outages, IdleTimeoutUnderTwoPooledConnections) {
  ServerSetting timeout(args(), GetParam().short_idle_timeout, GetParam().usual_idle_timeout);
  OpenedConnection c("idle", args());
  pool_two(c.id);
  std::this_thread::sleep_for(4s);
  queries_run(c.id);
}

TEST_P(Outages, RestartUnderTwoPooledConnections) {
  OpenedConnection c("restarted", args());
  pool_two(c.id);
  GetParam().restart();
  queries_run(c.id);
}

// A query sent on an idle connection into a network gone silent answers
// with the error that says so within the bound; once the network is back,
// the same id serves again.
TEST_P(Outages, SilentNetworkUnderAnIdleConnection) {
  OpenedConnection c("silenced", args());
  ASSERT_EQ(db_query(c.id, "SELECT 1").rows_json, R"([["1"]])");
  EXPECT_EQ(query_through_silence(c.id, args().port, "SELECT 1"), R"([["1"]])");
  queries_run(c.id);
}

// So does a query that waits on its server when the network goes silent.
TEST_P(Outages, SilentNetworkUnderARunningQuery) {
  auto& gui = FakeGui::instance();
  OpenedConnection c("silenced", args());
  Silence silence(args().port);
  DartPort port = gui.open_port();
  wire_korvane_api_db_query(port, wire_text(c.id), wire_text(sleep(60)), 10, wire_text(""));
  std::this_thread::sleep_for(500ms);  // the statement reaches the server
  silence.on();
  auto silent_since = Clock::now();
  auto reply = gui.next_reply(port, kBound + kSlack + 10s);
  gui.close_port(port);
  ASSERT_TRUE(reply);
  EXPECT_LT(Clock::now() - silent_since, kBound + kSlack);
  EXPECT_EQ(reply->kind, 1);
  EXPECT_EQ(reply->payload.s, net::silent_server_text());
  silence.off();
  queries_run(c.id);
}

// Keepalive is no time limit: a server that works longer than the bound
// on a live network answers in the end.
TEST_P(Outages, SlowQueryPastTheBoundCompletes) {
  OpenedConnection c("slow", args());
  EXPECT_EQ(db_query(c.id, sleep(static_cast<int>(kBound.count()) + 2)).rows_json, R"([["1"]])");
}

// A close while the pool connects into a silent network (the connection
// attempt unanswered, its socket waiting for the server's reply) ends the
// attempt with the statement that was running: close answers at once, and
// neither socket nor thread stays.
TEST_P(Outages, CloseDuringAConnectIntoTheSilence) {
  auto& gui = FakeGui::instance();
  Silence silence(args().port);
  leaves_nothing_behind([&] {
    ASSERT_EQ(db_open("connecting", args()).kind, 0);
    silence.on();
    // The first takes the pooled connection, the second opens another.
    DartPort running = gui.open_port(), connecting = gui.open_port();
    wire_korvane_api_db_query(running, wire_text("connecting"), wire_text(sleep(60)), 10, wire_text(""));
    std::this_thread::sleep_for(200ms);
    wire_korvane_api_db_query(connecting, wire_text("connecting"), wire_text("SELECT 1"), 10, wire_text(""));
    for (auto until = Clock::now() + 5s; connections_to(args().port) < 2 && Clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(connections_to(args().port), 2u);
    auto closing = Clock::now();
    EXPECT_EQ(db_close("connecting").kind, 0);
    EXPECT_LT(Clock::now() - closing, 1s);
    auto ran = gui.next_reply(running, 5s), connected = gui.next_reply(connecting, 5s);
    gui.close_port(running);
    gui.close_port(connecting);
    ASSERT_TRUE(ran && connected);
    EXPECT_EQ(ran->payload.s, "the database connection was closed while the query ran");
    EXPECT_EQ(connected->payload.s, "attempted to acquire a connection on a closed pool");
    EXPECT_EQ(connections_to(args().port), 0u);
    silence.off();
  });
}

INSTANTIATE_TEST_SUITE_P(Engines, Outages, ::testing::ValuesIn(kEngines),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvane::test
