// A query on a network gone silent, for the tests of every engine whose
// sockets carry our keepalive (run with test::ShortKeepalive in force, in a
// program that entered a network of its own).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "db/db_calls.h"
#include "net/tcp_keepalive.h"
#include "support/silent_network.h"

namespace korvane::test {

// Runs `query` on connection `id` while every packet to and from `port` is
// dropped: it fails near keepalive's bound with the error that names the
// cause. Then, the network back, the same query on the same connection works;
// its rows are returned.
inline std::string query_through_silence(const std::string& id, uint16_t port, const std::string& query) {
  using namespace std::chrono_literals;
  Silence silence(port);
  silence.on();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(db_query(id, query).error, net::silent_server_text());
  // The bound is 3 s; a driver that tries again meets it once more when it
  // connects, and the rest is the margin of a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  silence.off();
  auto after = db_query(id, query);
  EXPECT_EQ(after.kind, 0) << after.error;
  return after.rows_json;
}

// Closes connection `id` while `query` on it waits for a connection being
// made into a silent network (with keepalive's usual bound, so the connect
// would wait for its limit of seconds): the query fails at once.
inline void close_while_connecting(const std::string& id, const std::string& query) {
  using namespace std::chrono_literals;
  auto start = std::chrono::steady_clock::now();
  auto call = std::async(std::launch::async, [&] { return db_query(id, query); });
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(db_close(id).kind, 0);
  EXPECT_EQ(call.get().error, "connection closed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace korvane::test
