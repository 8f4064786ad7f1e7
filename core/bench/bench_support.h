// Small helpers the benchmark programs share: the process's own memory as
// /proc shows it, whole sends and reads on a blocking socket, waiting for a
// forward's port, and a file of text for a terminal to print.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/loopback.h"
#include "support/sshd_server.h"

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

// Waits up to 10 s for something to accept on the loopback `port` (a client
// that listens once it has signed in, as ssh -L does).
inline void wait_until_accepting(uint16_t port) {
  for (int i = 0; i < 1000 && !test::loopback_accepts(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Writes about `bytes` of printable lines (base64 of random bytes), as a
// log or a terminal shows them, to `path`, readable by the test account;
// returns `path`.
inline std::filesystem::path printable_log(const std::filesystem::path& path, size_t bytes) {
  const std::string quoted = test::shell_quote(path.string());
  test::run_command("head -c " + std::to_string(bytes / 4 * 3) + " /dev/urandom | base64 > " + quoted +
                    " && chmod 644 " + quoted);
  return path;
}

}  // namespace korvane::bench
