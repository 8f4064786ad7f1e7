// Small helpers the benchmark programs share: the process's own memory as
// /proc shows it, and whole sends and reads on a blocking socket.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace korvane::bench {

// A field of /proc/self/status given in KiB (VmRSS, VmHWM), in MiB.
inline double status_mib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + std::strlen(field)) / 1024.0;
  }
  return 0;
}
// Resident set size now and at its peak since the last reset, in MiB.
inline double resident_mib() { return status_mib("VmRSS:"); }
inline double peak_mib() { return status_mib("VmHWM:"); }
// The peak starts again from what is resident now.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

inline bool read_exactly(int fd, char* into, size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, into, size, 0);
    if (n <= 0) return false;
    into += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace korvane::bench
