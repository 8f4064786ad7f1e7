/*
 * Detects the remote operating system, picks and wraps its statistics script, and parses the
 * script's ===-delimited output into a SystemStats. It also keeps the sampling state between
 * polls. cached_stats serves a stored sample while it is fresh. compute_stats_rates derives the
 * CPU percentage and network rates from the difference to the previous sample and records the new
 * counters in the state. store_stats puts a sample into the cache.
 */
#include "system_stats/remote_stats.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <vector>

#include "crypto/base64.h"
#include "system_stats/scripts.h"
#include "system_stats/output_text.h"
#include "text_helpers.h"
#include "unicode_text.h"

namespace korvane::ssh {

using namespace system_stats;

namespace {

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '/';
}

// A kernel name worth noting: short, and only characters such names use.
bool plausible_system_name(std::string_view line) {
  // Keeps error text or a banner from being noted as a system name: at most 40 bytes, all letters,
  // digits or -_./.
  return line.size() <= 40 && std::all_of(line.begin(), line.end(), is_name_byte);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // The sum stops at the largest uint64_t instead of wrapping.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A whole section parsed as a count; the field stays as it was otherwise.
void set_count(uint32_t& field, std::string_view content) {
  if (auto v = parse_u32(content)) field = *v;
}

void set_sizes(std::string_view content, std::string_view line_prefix, size_t min_tokens, uint64_t& total,
               uint64_t& used, uint64_t* free, uint64_t* cached, float& pct) {
  // Each matching line overwrites the fields, so the last one wins. Token 0 is the label, and
  // min_tokens guards the highest token index read.
  for (std::string_view line : lines(content)) {
    if (!line.starts_with(line_prefix)) continue;
    auto t = tokens(line);
    if (t.size() < min_tokens) continue;
    total = u64_or_zero(t[1]);
    used = u64_or_zero(t[2]);
    if (free) *free = u64_or_zero(t[3]);
    if (cached) *cached = u64_or_zero(t[5]);
    if (total != 0) pct = percent(used, total);
  }
}

// Applies one section; returns whether it was "LOAD".
bool apply_section(SystemStats& s, std::string_view name, std::string_view content) {
  if (name == "UPTIME") {
    auto t = tokens(content);
    if (!t.empty()) {
      if (auto v = parse_f64(t[0])) s.uptime_secs = saturating_u64(*v);
    }
  } else if (name == "CPU") {
    if (auto v = parse_f32(content)) s.cpu_percent = *v;
  } else if (name == "CPUSTAT") {
    auto t = tokens(content);
    std::vector<uint64_t> counters;
    // Token 0 is skipped as the line's label; only tokens that parse become counters.
    for (size_t i = 1; i < t.size(); ++i) {
      if (auto v = parse_u64(t[i])) counters.push_back(*v);
    }
    if (counters.size() >= 4) {
      uint64_t total = 0;
      for (uint64_t c : counters) total = saturating_add(total, c);
      s.cpu_total = total;
      // Idle is the fourth counter plus the fifth when there is one, and the total is the sum of
      // all. So "cpu 10 0 5 80 5" gives a total of 100 and idle of 85.
      s.cpu_idle = saturating_add(counters[3], counters.size() > 4 ? counters[4] : 0);
    }
  } else if (name == "CPUCORES") {
    set_count(s.cpu_cores, content);
  } else if (name == "MEMORY") {
    set_sizes(content, "Mem:", 7, s.mem_total, s.mem_used, &s.mem_free, &s.mem_cached, s.mem_percent);
  } else if (name == "SWAP") {
    set_sizes(content, "Swap:", 3, s.swap_total, s.swap_used, nullptr, nullptr, s.swap_percent);
  } else if (name == "DISK") {
    auto t = tokens(content);
    if (t.size() >= 4) {
      s.disk_total = u64_or_zero(t[1]);
      s.disk_used = u64_or_zero(t[2]);
      s.disk_free = u64_or_zero(t[3]);
      if (s.disk_total != 0) s.disk_percent = percent(s.disk_used, s.disk_total);
    }
  } else if (name == "NETWORK") {
    auto t = tokens(content);
    if (t.size() >= 2) {
      s.net_rx_bytes = u64_or_zero(t[0]);
      s.net_tx_bytes = u64_or_zero(t[1]);
    }
  } else if (name == "LOAD") {
    auto t = tokens(content);
    if (t.size() >= 3) {
      s.load_avg_1 = parse_f32(t[0]).value_or(0);
      s.load_avg_5 = parse_f32(t[1]).value_or(0);
      s.load_avg_15 = parse_f32(t[2]).value_or(0);
    }
    return true;
  } else if (name == "HOSTNAME") {
    s.hostname = first_line(content);
  } else if (name == "OS") {
    s.os_name = first_line(content);
  } else if (name == "KERNEL") {
    s.kernel = first_line(content);
  } else if (name == "ARCH") {
    s.arch = first_line(content);
  } else if (name == "USERS") {
    s.users = first_line(content);
  } else if (name == "LISTENING") {
    s.listening_ports = first_line(content);
  } else if (name == "BOOTTIME") {
    s.boot_time = first_line(content);
  } else if (name == "PROCESSES") {
    // The count includes a header line (ps) or the counting shell's own processes.
    if (auto v = parse_u32(content)) s.process_count = *v == 0 ? 0 : *v - 1;
  } else if (name == "PROCCOUNT") {
    set_count(s.process_count, content);
  } else if (name == "USERCOUNT") {
    set_count(s.user_count, content);
  } else if (name == "CONNECTIONS") {
    set_count(s.connection_count, content);
  }
  return false;
}

}  // namespace

OsProbe classify_os_probe(std::string_view output) {
  OsProbe probe;
  bool noted = false;
  for (std::string_view raw : lines(output)) {
    std::string_view line = trim(raw);
    // Any Windows sign ends the scan at once: an os=Windows line, or a ps= line with a non-empty
    // value. An empty ps= line and other os= lines are skipped.
    if (line.starts_with("os=Windows")) return {OsProbe::Answer::Windows, {}};
    if (line.starts_with("ps=")) {
      if (!trim(line.substr(3)).empty()) return {OsProbe::Answer::Windows, {}};
      continue;
    }
    if (line.empty() || line.starts_with("os=")) continue;
    // An exact Linux or Darwin line wins even over an unusual name noted earlier. Otherwise the
    // first plausible name is kept as Other; with none, the default OsProbe is returned.
    if (line == "Linux") return {OsProbe::Answer::Linux, {}};
    if (line == "Darwin") return {OsProbe::Answer::MacOs, {}};
    if (!noted && plausible_system_name(line)) {
      noted = true;
      probe = {OsProbe::Answer::Other, std::string(line)};
    }
  }
  return probe;
}

OsKind os_kind_of(const OsProbe& probe) {
  switch (probe.answer) {
    case OsProbe::Answer::Windows:
      return OsKind::Windows;
    case OsProbe::Answer::MacOs:
      return OsKind::MacOs;
    default:
      // Every answer other than Windows and MacOs, Other included, is treated as Linux.
      return OsKind::Linux;
  }
}

std::string stats_script_for_os(OsKind kind) {
  switch (kind) {
    case OsKind::Linux:
      return std::string(linux_stats_script());
    case OsKind::MacOs:
      return std::string(macos_stats_script());
    default:
      // Any kind but Linux and MacOs, Unknown included, gets the Windows script.
      return powershell_encoded_command(windows_stats_script());
  }
}

std::string powershell_encoded_command(std::string_view script) {
  // PowerShell's -EncodedCommand takes base64 of UTF-16LE text, so the script needs no quoting for
  // the remote shell. It passes through utf8_lossy before the conversion.
  return "powershell.exe -NoProfile -NonInteractive -EncodedCommand " +
         crypto::base64_encode(utf16le_from_utf8(utf8_lossy(script)));
}

SystemStats parse_remote_stats(std::string_view output) {
  std::vector<std::string_view> parts;
  // Splits at every === into trimmed parts. "===CPU===\n12.5\n===LOAD===\n0.1 0.2 0.3" gives "",
  // "CPU", "12.5", "LOAD" and "0.1 0.2 0.3".
  for (size_t start = 0;;) {
    size_t marker = output.find("===", start);
    parts.push_back(trim(output.substr(start, marker == std::string_view::npos ? marker : marker - start)));
    if (marker == std::string_view::npos) break;
    start = marker + 3;
  }
  SystemStats s;
  bool load_seen = false;
  // Every part is tried as a name with the next part as its content.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // Pairs whose first part is no known name, such as ("", "CPU") or ("12.5", "LOAD"), change
    // nothing.
    if (apply_section(s, parts[i], parts[i + 1])) load_seen = true;
  }
  if (!load_seen) {
    // No load averages at all (Windows): NaN, which the GUI shows as absent.
    const float nan = std::bit_cast<float>(uint32_t{0x7FC00000});
    s.load_avg_1 = s.load_avg_5 = s.load_avg_15 = nan;
  }
  return s;
}

std::optional<SystemStats> cached_stats(const StatsState& state, StatsClock::time_point now) {
  // There is no cached answer before the OS is known, while first_sample is set, or when nothing
  // is cached. So the sample after the very first store is always fetched fresh.
  if (state.os_kind == OsKind::Unknown || state.first_sample || !state.cache) return std::nullopt;
  auto lifetime = state.os_kind == OsKind::Windows ? kWindowsCacheLifetime : kCacheLifetime;
  // A sample exactly one lifetime old already counts as stale.
  if (now - state.cache->taken_at >= lifetime) return std::nullopt;
  return state.cache->sample;
}

void compute_stats_rates(StatsState& state, SystemStats& sample, StatsClock::time_point now) {
  // A sample without CPU counters (macOS) brings its own percentage.
  if (sample.cpu_total != 0) {
    // The first sample only records counters, and a total that did not grow keeps the parsed
    // percentage. For example, previous total and idle of 1000 and 800 with current 1100 and 850
    // give deltas of 100 and 50, so 50%.
    if (state.prev_cpu_total != 0 && state.prev_cpu_total < sample.cpu_total) {
      uint64_t total_delta = sample.cpu_total - state.prev_cpu_total;
      // An idle counter that went backwards counts as no idle time.
      uint64_t idle_delta = sample.cpu_idle > state.prev_cpu_idle ? sample.cpu_idle - state.prev_cpu_idle : 0;
      sample.cpu_percent =
          (1.0f - static_cast<float>(idle_delta) / static_cast<float>(total_delta)) * 100.0f;
    }
    state.prev_cpu_total = sample.cpu_total;
    state.prev_cpu_idle = sample.cpu_idle;
  }
  if (state.last_sample_at) {
    // A clock that did not move forward gives zero seconds and leaves the rates as they were
    // parsed.
    double seconds = now > *state.last_sample_at
                         ? std::chrono::duration<double>(now - *state.last_sample_at).count()
                         : 0.0;
    if (seconds > 0) {
      // A counter that went down (interface reset, reboot) gives no rate.
      auto rate = [seconds](uint64_t current, uint64_t previous) {
        // For example, 1,000,000 and then 1,500,000 received bytes two seconds apart give 250,000
        // bytes per second.
        return saturating_u64(static_cast<double>(current > previous ? current - previous : 0) / seconds);
      };
      sample.net_rx_rate = rate(sample.net_rx_bytes, state.prev_rx_bytes);
      sample.net_tx_rate = rate(sample.net_tx_bytes, state.prev_tx_bytes);
    }
  }
  // Counters and time are recorded even when no rate could be computed, so the next sample
  // compares against this one.
  state.prev_rx_bytes = sample.net_rx_bytes;
  state.prev_tx_bytes = sample.net_tx_bytes;
  state.last_sample_at = now;
}

void store_stats(StatsState& state, const SystemStats& sample, StatsClock::time_point now) {
  // first_sample is true only for the store that fills an empty cache; every later store clears
  // it.
  state.first_sample = !state.cache.has_value();
  state.cache = CachedStats{now, sample};
}

}  // namespace korvane::ssh
