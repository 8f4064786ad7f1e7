/*
 * Holds a shell script that prints headed blocks of system values and turns its output back into a
 * SystemStats. The parser walks the output line by line and keeps the latest header as the current
 * section. Every other non-blank line goes to apply_line, which fills the fields for that section.
 * Lines before any header, or under a name it does not know, change nothing.
 */
#include "system_stats/generic.h"

#include <vector>

#include "system_stats/output_text.h"

namespace korvane::system_stats {

namespace {

// Begins with a line feed; it must run under any POSIX shell, with /proc
// (Linux) or with the macOS tools.
constexpr std::string_view kGenericScript = R"SCRIPT(
echo "===UPTIME==="
cat /proc/uptime 2>/dev/null | cut -d' ' -f1 || sysctl -n kern.boottime 2>/dev/null | awk '{print systime()-$4}'
echo "===CPU==="
if [ -f /proc/stat ]; then
    grep 'cpu ' /proc/stat | awk '{usage=($2+$4)*100/($2+$4+$5)} END {printf "%.1f", usage}'
else
    top -l 1 2>/dev/null | grep "CPU usage" | awk '{print $3}' | tr -d '%'
fi
echo ""
echo "===MEMORY==="
if [ -f /proc/meminfo ]; then
    awk '/MemTotal/{total=$2} /MemAvailable/{available=$2} END{printf "%d %d", total*1024, (total-available)*1024}' /proc/meminfo
else
    vm_stat 2>/dev/null | awk '/Pages (free|active|inactive|speculative|wired down)/{gsub(/\./,""); sum+=$NF} END{print sum*4096}'
fi
echo ""
echo "===DISK==="
df -B1 / 2>/dev/null | awk 'NR==2{printf "%s %s", $2, $3}' || df -k / | awk 'NR==2{printf "%d %d", $2*1024, $3*1024}'
echo ""
echo "===NETWORK==="
if [ -d /sys/class/net ]; then
    iface=$(ls /sys/class/net | grep -E '^(eth|ens|enp|wlan)' | head -1)
    if [ -n "$iface" ]; then
        rx=$(cat /sys/class/net/$iface/statistics/rx_bytes 2>/dev/null || echo 0)
        tx=$(cat /sys/class/net/$iface/statistics/tx_bytes 2>/dev/null || echo 0)
        echo "$rx $tx"
    else
        echo "0 0"
    fi
else
    netstat -ib 2>/dev/null | awk '/en0/{print $7, $10; exit}'
fi
echo "===LOAD==="
cat /proc/loadavg 2>/dev/null | cut -d' ' -f1-3 || sysctl -n vm.loadavg 2>/dev/null | awk '{print $2, $3, $4}'
echo "===HOSTNAME==="
hostname
echo "===OS==="
if [ -f /etc/os-release ]; then
    grep PRETTY_NAME /etc/os-release | cut -d'"' -f2
else
    sw_vers -productName 2>/dev/null && sw_vers -productVersion 2>/dev/null | tr '\n' ' ' || uname -sr
fi
)SCRIPT";

// Both values come from the first two tokens, with 0 for a token that is not a number. The
// percentage is updated only for a non-zero total and keeps its default otherwise.
void set_total_and_used(std::string_view line, uint64_t& total, uint64_t& used, float& pct) {
  auto t = tokens(line);
  if (t.size() < 2) return;
  total = u64_or_zero(t[0]);
  used = u64_or_zero(t[1]);
  if (total != 0) pct = percent(used, total);
}

void apply_line(SystemStats& s, std::string_view section, std::string_view line) {
  if (section == "UPTIME") {
    // Uptime arrives as fractional seconds. It is truncated and clamped into range, so a negative
    // or NaN reading gives 0.
    if (auto v = parse_f64(line)) s.uptime_secs = saturating_u64(*v);
  } else if (section == "CPU") {
    if (auto v = parse_f32(line)) s.cpu_percent = *v;
  } else if (section == "MEMORY") {
    set_total_and_used(line, s.mem_total, s.mem_used, s.mem_percent);
  } else if (section == "DISK") {
    set_total_and_used(line, s.disk_total, s.disk_used, s.disk_percent);
  } else if (section == "NETWORK") {
    auto t = tokens(line);
    if (t.size() < 2) return;
    s.net_rx_bytes = u64_or_zero(t[0]);
    s.net_tx_bytes = u64_or_zero(t[1]);
  } else if (section == "LOAD") {
    auto t = tokens(line);
    if (t.size() < 3) return;
    s.load_avg_1 = parse_f32(t[0]).value_or(0);
    s.load_avg_5 = parse_f32(t[1]).value_or(0);
    s.load_avg_15 = parse_f32(t[2]).value_or(0);
  } else if (section == "HOSTNAME") {
    // Each hostname line replaces the last one, so only the final line counts.
    s.hostname = line;
  } else if (section == "OS") {
    // OS lines are joined with spaces, because the script's fallback branch prints the product
    // name and version on separate lines.
    if (!s.os_name.empty()) s.os_name += ' ';
    s.os_name += line;
  }
}

}  // namespace

const std::string& generic_script() {
  // Built once, on the first call, from the embedded literal, so the returned reference stays
  // valid for the rest of the program.
  static const std::string script(kGenericScript);
  return script;
}

SystemStats parse_stats_output(std::string_view output) {
  SystemStats s;
  std::string_view section;
  for (std::string_view raw : lines(output)) {
    std::string_view line = trim(raw);
    if (line.empty()) continue;
    // A header is any trimmed line that starts and ends with ===. The name is what lies between
    // the outer runs of '=': ===CPU=== gives CPU, and a line of only '=' gives an empty name that
    // matches no section.
    if (line.size() >= 3 && line.starts_with("===") && line.ends_with("===")) {
      size_t begin = line.find_first_not_of('=');
      section = begin == std::string_view::npos ? std::string_view{}
                                                : line.substr(begin, line.find_last_not_of('=') - begin + 1);
      continue;
    }
    apply_line(s, section, line);
  }
  return s;
}

}  // namespace korvane::system_stats
