/*
 * Counts this process's descriptors and threads by listing /proc/self/fd and /proc/self/task.
 * threads_at_work subtracts the blocking pool's idle threads from the running count.
 * threads_by_name reads each task's comm file into a count per name.
 */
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

std::map<std::string, size_t> threads_by_name() {
  std::map<std::string, size_t> named;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    ++named[comm];
  }
  return named;
}

// operator[] yields 0 for a name that no thread has.
size_t threads_named(const std::string& name) { return threads_by_name()[name]; }

}  // namespace korvane::test
