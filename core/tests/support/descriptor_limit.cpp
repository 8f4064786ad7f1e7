#include "support/descriptor_limit.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/own_process.h"

namespace korvane::test {
namespace {

std::atomic<bool> g_held{false};

// A close that earlier work still finishes on another thread would free a
// descriptor while the limit is held, and the opening under test would get
// it: wait until the count has held still for a while (on a busy machine
// such a close can come late).
void wait_for_closes_to_finish() {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  for (size_t last = open_descriptors(), still = 0; still < 3 && std::chrono::steady_clock::now() < give_up;) {
    std::this_thread::sleep_for(100ms);
    const size_t now = open_descriptors();
    still = now == last ? still + 1 : 0;
    last = now;
  }
}

}  // namespace

DescriptorLimit::DescriptorLimit(size_t spare) {
  wait_for_closes_to_finish();
  g_held.store(true);
  ::getrlimit(RLIMIT_NOFILE, &old_);
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
  }
  // Only the numbers below it are left to take.
  rlimit lowered = old_;
  lowered.rlim_cur = std::min<rlim_t>(old_.rlim_cur, static_cast<rlim_t>(highest) + 1);
  ::setrlimit(RLIMIT_NOFILE, &lowered);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  for (; spare > 0 && !taken_.empty(); --spare) {
    ::close(taken_.back());
    taken_.pop_back();
  }
}

DescriptorLimit::~DescriptorLimit() {
  for (int fd : taken_) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old_);
  g_held.store(false);
}

}  // namespace korvane::test

// The sanitizer's handler for a vtable check its cache could not settle,
// in its form that ends the program (the build does not recover).
extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort(void* data, void* pointer, void* hash) {
  using Handler = void (*)(void*, void*, void*);
  static const auto sanitizer =
      reinterpret_cast<Handler>(::dlsym(RTLD_NEXT, "__ubsan_handle_dynamic_type_cache_miss_abort"));
  if (korvane::test::g_held.load() || !sanitizer) return;
  sanitizer(data, pointer, hash);
}
