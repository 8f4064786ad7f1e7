// This process at its limit of open files, as a GUI whose tabs took them
// all: while a DescriptorLimit lives, the soft limit is lowered to just
// above the highest descriptor open now and every free number below it is
// taken, so that the next opening fails with EMFILE; `spare` of them are
// left free. It first waits for the count of open descriptors to hold
// still, so that no close of earlier work frees one meanwhile.
// Whatever the test needs meanwhile (its runtime, servers, client sockets)
// must be made before.
//
// The undefined-behaviour sanitizer opens a pipe to learn whether an
// object's vtable is readable, and at the limit reports every object whose
// type it had not cached as having an invalid one. A program that links
// descriptor_limit.cpp skips that check while the limit is held (the
// address sanitizer still reports freed objects).
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <vector>

namespace korvane::test {

class DescriptorLimit {
 public:
  explicit DescriptorLimit(size_t spare = 0);
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit old_{};
  std::vector<int> taken_;
};

}  // namespace korvane::test
