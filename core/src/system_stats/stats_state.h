// What a session keeps between two statistics samples: the remote system
// found by the first probe, the last sample for the cache, and the counters
// that CPU use and network rates are computed from.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "system_stats/sample.h"

namespace korvane::ssh {

enum class OsKind : uint8_t { Linux = 0, MacOs = 1, Windows = 2, Unknown = 255 };

using StatsClock = std::chrono::steady_clock;

struct CachedStats {
  StatsClock::time_point taken_at;
  SystemStats sample;
};

struct StatsState {
  OsKind os_kind = OsKind::Unknown;
  std::optional<CachedStats> cache;
  // The cached sample was the session's first: it had no earlier counters
  // to compute rates from, so it is never served from the cache.
  bool first_sample = false;
  std::optional<StatsClock::time_point> last_sample_at;
  uint64_t prev_rx_bytes = 0;
  uint64_t prev_tx_bytes = 0;
  uint64_t prev_cpu_total = 0;
  uint64_t prev_cpu_idle = 0;
};

}  // namespace korvane::ssh
