// One statistics sample of a remote host, as the parsers fill it and the
// session's sampler keeps it between calls.
#pragma once

#include <cstdint>
#include <string>

#include "models.h"

namespace korvane {

struct SystemStats {
  uint64_t uptime_secs = 0;
  float cpu_percent = 0;
  uint32_t cpu_cores = 0;
  float load_avg_1 = 0;
  float load_avg_5 = 0;
  float load_avg_15 = 0;
  uint64_t mem_used = 0;
  uint64_t mem_total = 0;
  uint64_t mem_free = 0;
  uint64_t mem_cached = 0;
  float mem_percent = 0;
  uint64_t swap_used = 0;
  uint64_t swap_total = 0;
  float swap_percent = 0;
  uint64_t disk_used = 0;
  uint64_t disk_total = 0;
  uint64_t disk_free = 0;
  float disk_percent = 0;
  uint64_t net_rx_bytes = 0;
  uint64_t net_tx_bytes = 0;
  uint64_t net_rx_rate = 0;
  uint64_t net_tx_rate = 0;
  std::string hostname;
  std::string os_name;
  std::string kernel;
  std::string arch;
  uint32_t process_count = 0;
  std::string users;
  uint32_t user_count = 0;
  uint32_t connection_count = 0;
  std::string listening_ports;
  std::string boot_time;
  // Sum of the CPU time counters, and idle plus I/O wait among them: the
  // CPU percentage comes from their change between two samples.
  uint64_t cpu_total = 0;
  uint64_t cpu_idle = 0;
};

// The record the GUI receives; 64-bit counters keep their bits.
FfiSystemStats to_ffi(const SystemStats& s);

}  // namespace korvane
