// Display texts for byte counts, transfer rates and uptimes.
#pragma once

#include <cstdint>
#include <string>

namespace korvane::system_stats {

// "0 B", "1023 B", "1.5 KB", "1.0 MB", ... up to "TB", one decimal, binary units.
std::string format_bytes(uint64_t bytes);
// format_bytes followed by "/s".
std::string format_rate(uint64_t bytes_per_second);
// "5m", "2h 3m", "1d 0h 0m".
std::string format_uptime(uint64_t seconds);

}  // namespace korvane::system_stats
