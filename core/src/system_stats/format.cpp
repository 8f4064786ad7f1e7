/*
 * Turns byte counts, rates and second counts into short display strings with binary units and
 * fixed formats.
 */
#include "system_stats/format.h"

#include <fmt/format.h>

namespace korvane::system_stats {

std::string format_bytes(uint64_t bytes) {
  struct Unit {
    uint64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{uint64_t{1} << 40, "TB"}, {uint64_t{1} << 30, "GB"}, {uint64_t{1} << 20, "MB"},
                                    {uint64_t{1} << 10, "KB"}};
  // Units run largest first, so the first one the value reaches is used. 1536 bytes gives "1.5
  // KB", while 1023 falls through every unit to "1023 B".
  for (const Unit& unit : kUnits) {
    // fmt rounds the exact binary value, so a true halfway case takes the even digit.
    if (bytes >= unit.size) {
      return fmt::format("{:.1f} {}", static_cast<double>(bytes) / static_cast<double>(unit.size), unit.name);
    }
  }
  return fmt::format("{} B", bytes);
}

std::string format_rate(uint64_t bytes_per_second) { return format_bytes(bytes_per_second) + "/s"; }

std::string format_uptime(uint64_t seconds) {
  uint64_t days = seconds / 86400;
  // Each field is the remainder below the next larger unit. 90061 seconds is 1 day, 1 hour and 1
  // minute, "1d 1h 1m"; seconds below a minute are dropped.
  uint64_t hours = seconds % 86400 / 3600;
  uint64_t minutes = seconds % 3600 / 60;
  if (days > 0) return fmt::format("{}d {}h {}m", days, hours, minutes);
  if (hours > 0) return fmt::format("{}h {}m", hours, minutes);
  return fmt::format("{}m", minutes);
}

}  // namespace korvane::system_stats
