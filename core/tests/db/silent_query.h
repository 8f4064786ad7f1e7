// A query on a network gone silent, for the tests of every engine whose
// sockets carry our keepalive (run with test::ShortKeepalive in force, in a
// program that entered a network of its own).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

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

}  // namespace korvane::test
