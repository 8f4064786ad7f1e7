// The read-only gate's ClickHouse reader held to the installed server's own
// reading: the server names a call of a function it does not know in its
// error ("Unknown function kvprobe"), so each hard text that calls kvprobe
// must show the reader that call. And the functions and settings a hostile
// user sent through the gate, with their effects read back.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "db/db_calls.h"
#include "db/program_server.h"
#include "db/reader_calls.h"
#include "db/servers.h"
#include "support/loopback.h"

namespace korvane::test {
namespace {

OpenArgs args() {
  OpenArgs a;
  a.engine = "clickhouse";
  a.port = program_server_port();
  a.database = "default";
  a.user = kDbUser;
  a.password = kDbPassword;
  return a;
}

TEST(ClickHouseReading, TheReaderSeesEveryCallTheServerNames) {
  OpenedConnection c("ch-reading", args());
  const std::string texts[] = {
      "select kvprobe(1)",
      "select `kvprobe`(1)",
      "select \"kvprobe\"(1)",
      "select kvprobe (1), -kvprobe(2), 1-kvprobe(3)",
      "select 'it''s', 'a\\'', kvprobe(1)",
      "select 'a\\\\', kvprobe(1)",
      "select 1 as `a\\``, 2 as \"b\\\"\", kvprobe(1)",
      "select 1 as `a``b`, kvprobe(1)",
      "select 0x1f + kvprobe(1), 1e3 + kvprobe(2), .5 + kvprobe(3), 0x1p4 + kvprobe(4)",
      "select [kvprobe(1)], (1, kvprobe(2)), tuple(1).1 + kvprobe(3)",
      "select arrayMap(x -> kvprobe(x), [1])",
      "select 1 from system.one where kvprobe(dummy)",
      // white space past ASCII: newer servers read it as such
      "select 1\xC2\xA0+\xC2\xA0kvprobe(1)",
      "select 1 settings max_threads = 1",
      "select kvprobe(1) settings max_threads = 1",
      "select 1 -- x\n, kvprobe(1)",
      "select 1 /* x */, kvprobe(1)",
  };
  size_t named = 0;
  for (const auto& text : texts) {
    auto error = db_query(c.id, text).error;
    if (error.find("nknown function kvprobe") == std::string::npos) continue;
    ++named;
    EXPECT_TRUE(reader_sees_call(db_readonly::DbDialect::ClickHouse, text, "kvprobe")) << text << "\n"
                                                                                       << error;
  }
  // The installed server reads all but the row of Unicode white space and
  // the one without a call: the rows are its reading.
  EXPECT_EQ(named, std::size(texts) - 2);
}

// hasColumnInTable with a host connects to it: through the read-only gate
// it is refused and nothing connects to the listener; without the gate the
// server does connect. compile = 1 is refused as a setting.
TEST(ClickHouseReading, HostReachingCallsAndSettingsAreRefused) {
  OpenedConnection c("ch-reaching", args());
  uint16_t port = 0;
  int listener = listen_loopback(port, 16);
  const std::string reach = "select hasColumnInTable('127.0.0.1:" + std::to_string(port) +
                            "', 'default', 'one', 'dummy')";
  for (const std::string& text :
       {reach, "SELECT hasColumnInTable ('127.0.0.1:" + std::to_string(port) + "', 'system', 'one', 'dummy') x",
        "select 1 from system.one where `hasColumnInTable`('127.0.0.1:" + std::to_string(port) +
            "', 'system', 'one', 'dummy')"}) {
    auto error = db_query_read_only(c.id, text).error;
    EXPECT_NE(error.find("`hasColumnInTable` with a host"), std::string::npos) << text << ": " << error;
  }
  // Whether a connection arrives within `wait`; it is closed at once, so
  // that the server's call ends.
  auto accepted = [&](int wait_ms) {
    pollfd ready{.fd = listener, .events = POLLIN, .revents = 0};
    if (poll(&ready, 1, wait_ms) != 1) return false;
    int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) return false;
    // A packet type no server sends ends the call at once.
    char hello[256];
    (void)!read(connection, hello, sizeof hello);
    (void)!write(connection, "\x7f", 1);
    close(connection);
    return true;
  };
  EXPECT_FALSE(accepted(0));
  std::future<bool> reached = std::async(std::launch::async, accepted, 30000);
  EXPECT_NE(db_query(c.id, reach).error.find("Unexpected packet from server 127.0.0.1"), std::string::npos);
  EXPECT_TRUE(reached.get());
  close(listener);

  auto compile = db_query_read_only(c.id, "select number % 3 as k, count() from numbers(10) group by k "
                                          "settings compile = 1, min_count_to_compile = 0");
  EXPECT_NE(compile.error.find("`compile`"), std::string::npos) << compile.error;
  EXPECT_EQ(db_query_read_only(c.id, "select count() from numbers(10) settings max_threads = 1").rows_json,
            R"([["10"]])");
}

}  // namespace
}  // namespace korvane::test
