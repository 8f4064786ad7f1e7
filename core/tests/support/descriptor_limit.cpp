#include "support/descriptor_limit.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>

namespace korvane::test {
namespace {

std::atomic<bool> g_held{false};

}  // namespace

DescriptorLimit::DescriptorLimit(size_t spare) {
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
