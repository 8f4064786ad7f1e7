// What this test process holds, counted from /proc: the checks that ending
// a session leaves no descriptor or thread behind.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <thread>

namespace korvane::test {

// Descriptors open in this process.
size_t open_descriptors();
// Threads of this process.
size_t threads_running();
// Threads of this process but those of the blocking pool that wait for a
// job: the pool grows when more jobs run at once than before, and keeps
// what it grew until it has been idle for some seconds.
size_t threads_at_work();
// Threads of this process by name (as pthread_setname_np gave it), and
// those with one name.
std::map<std::string, size_t> threads_by_name();
size_t threads_named(const std::string& name);

// Runs `scenario` twice: the first run starts the threads the library keeps
// for the process (its runtime, the blocking pool); the second must leave no
// more threads at work or descriptors than there were after the first, once
// what it ended has had some seconds to go.
template <class Scenario>
void leaves_nothing_behind(Scenario scenario) {
  scenario();
  const size_t descriptors = open_descriptors(), threads = threads_at_work();
  scenario();
  auto settled = [&] { return open_descriptors() <= descriptors && threads_at_work() <= threads; };
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !settled() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_LE(open_descriptors(), descriptors) << "descriptors";
  EXPECT_LE(threads_at_work(), threads) << "threads";
}

}  // namespace korvane::test
