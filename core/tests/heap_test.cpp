// What a thread of the library hands back of its arena's free top as its
// last act: the pages the thread's freed work left resident at the top go
// back to the system, while the blocks still in use keep their contents.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "util/heap.h"
#include "util/sanitized.h"

namespace korvane::heap {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Resident pages among the whole pages of [from, to).
size_t resident_pages(uintptr_t from, uintptr_t to) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  from = (from + page - 1) & ~(page - 1);
  to &= ~(page - 1);
  if (to <= from) return 0;
  std::vector<unsigned char> pages((to - from) / page);
  if (::mincore(reinterpret_cast<void*>(from), to - from, pages.data()) != 0) return pages.size();
  size_t resident = 0;
  for (unsigned char p : pages) resident += p & 1;
  return resident;
}

TEST(GiveBackThreadTop, TheFreedTopGoesBackAndBlocksInUseStay) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' allocators keep no arena tops";
  std::thread([] {
    // As a host's picture does: a large mapped block freed raises malloc's
    // trim threshold (to twice its size), so the top that follows stays.
    void* picture = std::malloc(16 * kMiB);
    std::memset(picture, 1, 16 * kMiB);
    asm volatile("" : : "r"(picture) : "memory");  // the compiler may not drop the block
    std::free(picture);

    // Blocks still in use, below the work that is freed.
    std::vector<void*> kept;
    for (size_t size : {size_t{40}, size_t{5000}, size_t{100000}}) {
      kept.push_back(std::malloc(size));
      std::memset(kept.back(), static_cast<int>(size % 251), size);
    }
    // A free block below the work, handed back already by malloc_trim:
    // malloc serves the first pieces of the give-back from it, untouched,
    // before it reaches the top.
    void* handed_back = std::malloc(kMiB);
    std::memset(handed_back, 5, kMiB);
    void* fence = std::malloc(64);
    constexpr size_t kPieces = 64, kPieceSize = 100 << 10;
    std::vector<void*> work(kPieces);
    for (void*& piece : work) {
      piece = std::malloc(kPieceSize);
      std::memset(piece, 7, kPieceSize);
    }
    uintptr_t from = UINTPTR_MAX, to = 0;
    for (void* piece : work) {
      from = std::min(from, reinterpret_cast<uintptr_t>(piece));
      to = std::max(to, reinterpret_cast<uintptr_t>(piece) + kPieceSize);
    }
    std::free(handed_back);
    malloc_trim(0);
    for (size_t k = kPieces; k-- > 0;) std::free(work[k]);
    const size_t span_pages = (to - from) / static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    ASSERT_GT(resident_pages(from, to), span_pages * 9 / 10) << "the freed work should still be resident";

    give_back_thread_top();

    EXPECT_LT(resident_pages(from, to), span_pages / 10);
    size_t k = 0;
    for (size_t size : {size_t{40}, size_t{5000}, size_t{100000}}) {
      const auto* bytes = static_cast<const unsigned char*>(kept[k++]);
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], size % 251) << "block of " << size << " at " << i;
    }
    for (void* block : kept) std::free(block);
    std::free(fence);
    // The arena serves the next blocks as before.
    void* again = std::malloc(kPieces * kPieceSize);
    std::memset(again, 3, kPieces * kPieceSize);
    asm volatile("" : : "r"(again) : "memory");
    std::free(again);
  }).join();
}

}  // namespace
}  // namespace korvane::heap
