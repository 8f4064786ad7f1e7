// Every field of a sample as one text, so that a failed comparison shows
// the whole record and NaN compares equal to NaN.
#pragma once

#include <fmt/format.h>

#include <string>

#include "system_stats/sample.h"

namespace korvane::test {

inline std::string describe(const SystemStats& s) {
  return fmt::format(
      "uptime={} cpu={} cores={} load={} {} {}\n"
      "mem used={} total={} free={} cached={} pct={}\n"
      "swap used={} total={} pct={}\n"
      "disk used={} total={} free={} pct={}\n"
      "net rx={} tx={} rx_rate={} tx_rate={}\n"
      "host=[{}] os=[{}] kernel=[{}] arch=[{}]\n"
      "procs={} users=[{}] user_count={} conns={} listening=[{}] boot=[{}]\n"
      "cpu_total={} cpu_idle={}",
      s.uptime_secs, s.cpu_percent, s.cpu_cores, s.load_avg_1, s.load_avg_5, s.load_avg_15, s.mem_used, s.mem_total,
      s.mem_free, s.mem_cached, s.mem_percent, s.swap_used, s.swap_total, s.swap_percent, s.disk_used, s.disk_total,
      s.disk_free, s.disk_percent, s.net_rx_bytes, s.net_tx_bytes, s.net_rx_rate, s.net_tx_rate, s.hostname,
      s.os_name, s.kernel, s.arch, s.process_count, s.users, s.user_count, s.connection_count, s.listening_ports,
      s.boot_time, s.cpu_total, s.cpu_idle);
}

}  // namespace korvane::test
