/*
 * Works out how many CPUs this process may use by trying three sources in turn: the cgroup v2
 * quota, then the scheduler affinity mask, then the online CPU count. A source that cannot be read
 * or gives nothing yields 0, so the next one is tried.
 */
#include "async/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <string>

namespace korvane {

namespace {

bool whole_number(const std::string& text, uint64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only a full parse counts: "12x" stops before the end and is refused.
  return ec == std::errc() && end == text.data() + text.size();
}

// cgroup v2 "cpu.max" holds "<quota> <period>" or "max <period>".
size_t cgroup_quota_cpus() {
  std::ifstream in("/sys/fs/cgroup/cpu.max");
  std::string quota, period;
  if (!(in >> quota >> period) || quota == "max") return 0;
  uint64_t q = 0, p = 0;
  if (!whole_number(quota, q) || !whole_number(period, p) || q == 0 || p == 0) return 0;
  // Rounds up, so a part of a CPU counts as one: quota 150000 over period 100000 gives 1 + 1 = 2.
  return static_cast<size_t>(q / p + (q % p != 0));
}

size_t affinity_cpus() {
  cpu_set_t set;  // counts up to 1024 CPUs
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<size_t>(CPU_COUNT(&set));
}

}  // namespace

size_t available_cpus() {
  if (size_t n = cgroup_quota_cpus()) return n;
  if (size_t n = affinity_cpus()) return n;
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<size_t>(online) : 1;
}

}  // namespace korvane
