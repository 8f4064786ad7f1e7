// Database calls through the exports over delayed links, beside the tools
// users have doing the same work through the same proxy in the same run.
#pragma once

#include <vector>

namespace korvane::bench {

// Starts PostgreSQL, MariaDB, Redis, InfluxDB (over HTTP and over HTTPS)
// and ClickHouse with a little data, then for each round trip of `rtt_ms`
// (0: straight to the servers) prints every call's time and round trips
// beside its anchor's, with the ratio and the goal it is held to.
void print_db_link_figures(const std::vector<int>& rtt_ms);

}  // namespace korvane::bench
