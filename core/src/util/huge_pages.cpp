/*
 * Rounds a buffer's bounds inward to 2 MiB boundaries and asks the kernel for huge pages over that
 * span.
 */
#include "util/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace korvane {

void advise_huge_pages(const void* data, size_t size) {
  constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
  if (size < 2 * kHugePage) return;
  const auto start = reinterpret_cast<uintptr_t>(data);
  // The start rounds up and the end rounds down, so no partial huge page is advised.
  const auto from = (start + kHugePage - 1) & ~(kHugePage - 1);
  const auto to = (start + size) & ~(kHugePage - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace korvane
