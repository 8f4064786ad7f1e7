#include "async/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>

namespace korvane {

namespace {

// cgroup v2 "cpu.max" holds "<quota> <period>" or "max <period>".
size_t cgroup_quota_cpus() {
  std::ifstream in("/sys/fs/cgroup/cpu.max");
  std::string quota, period;
  if (!(in >> quota >> period) || quota == "max") return 0;
  try {
    double q = std::stod(quota), p = std::stod(period);
    if (q <= 0 || p <= 0) return 0;
    return static_cast<size_t>(std::max(1.0, std::ceil(q / p)));
  } catch (...) {
    return 0;
  }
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
