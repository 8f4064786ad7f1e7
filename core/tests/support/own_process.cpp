#include "support/own_process.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "async/blocking.h"

namespace korvane::test {

size_t open_descriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

size_t threads_running() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

size_t threads_at_work() { return threads_running() - idle_blocking_threads(); }

size_t threads_named(const std::string& name) {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name) ++count;
  }
  return count;
}

}  // namespace korvane::test
