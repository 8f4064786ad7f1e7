/*
 * Copies a parsed sample into the record passed to the GUI, field for field. The two CPU time
 * counters are not carried over, since they serve only to compute the CPU percentage between
 * samples.
 */
#include "system_stats/sample.h"

namespace korvane {

FfiSystemStats to_ffi(const SystemStats& s) {
  // Each unsigned counter is reinterpreted as a signed 64-bit value with the same bits, so a value
  // of 2^63 or more arrives negative: for example, 2^63 becomes -2^63.
  auto bits = [](uint64_t v) { return static_cast<int64_t>(v); };
  return FfiSystemStats{
      .uptime_secs = bits(s.uptime_secs),
      .cpu_percent = s.cpu_percent,
      .cpu_cores = s.cpu_cores,
      .load_avg_1 = s.load_avg_1,
      .load_avg_5 = s.load_avg_5,
      .load_avg_15 = s.load_avg_15,
      .mem_used = bits(s.mem_used),
      .mem_total = bits(s.mem_total),
      .mem_free = bits(s.mem_free),
      .mem_cached = bits(s.mem_cached),
      .mem_percent = s.mem_percent,
      .swap_used = bits(s.swap_used),
      .swap_total = bits(s.swap_total),
      .swap_percent = s.swap_percent,
      .disk_used = bits(s.disk_used),
      .disk_total = bits(s.disk_total),
      .disk_free = bits(s.disk_free),
      .disk_percent = s.disk_percent,
      .net_rx_bytes = bits(s.net_rx_bytes),
      .net_tx_bytes = bits(s.net_tx_bytes),
      .net_rx_rate = bits(s.net_rx_rate),
      .net_tx_rate = bits(s.net_tx_rate),
      .hostname = s.hostname,
      .os_name = s.os_name,
      .kernel = s.kernel,
      .arch = s.arch,
      .process_count = s.process_count,
      .users = s.users,
      .user_count = s.user_count,
      .connection_count = s.connection_count,
      .listening_ports = s.listening_ports,
      .boot_time = s.boot_time,
  };
}

}  // namespace korvane
