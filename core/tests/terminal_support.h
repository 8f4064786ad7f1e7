// Helpers of the serial and local terminal tests: pseudo-terminal pairs,
// serial settings boxes, and views of this process's descriptors and
// children through /proc.
#pragma once

#include <fcntl.h>
#include <korvane_core.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "models.h"
#include "support/fake_gui.h"
#include "util/fd.h"

namespace korvane::test {

// The test holds the master side; the device under test is `device`, which
// nobody has opened yet.
struct PtyPair {
  UniqueFd master;
  std::string device;
};

inline PtyPair open_pty_pair() {
  PtyPair pair;
  pair.master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!pair.master || ::grantpt(pair.master.get()) != 0 || ::unlockpt(pair.master.get()) != 0) return pair;
  char name[128];
  if (::ptsname_r(pair.master.get(), name, sizeof name) == 0) pair.device = name;
  return pair;
}

inline wire_cst_ffi_serial_config* wire_serial_config(const FfiSerialConfig& config) {
  auto* box = wire_korvane_cst_new_box_autoadd_ffi_serial_config();
  box->port_name = wire_text(config.port_name);
  box->baud_rate = config.baud_rate;
  box->data_bits = config.data_bits;
  box->stop_bits = config.stop_bits;
  box->parity = wire_text(config.parity);
  box->flow_control = wire_text(config.flow_control);
  return box;
}

inline FfiSerialConfig serial_config(const std::string& device) {
  return FfiSerialConfig{.port_name = device, .baud_rate = 9600, .data_bits = 8, .stop_bits = 1, .parity = "none",
                         .flow_control = "none"};
}

// This process's descriptors that refer to `path`.
inline std::vector<int> descriptors_of(const std::string& path) {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == path) found.push_back(std::stoi(entry.path().filename()));
  }
  return found;
}

inline bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The processes whose parent is this one (zombies included).
inline std::set<pid_t> children() {
  std::set<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) found.insert(std::stoi(name));
  }
  return found;
}

inline bool process_exists(pid_t pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace korvane::test
