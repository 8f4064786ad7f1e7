// What a thread of the library hands back of its arena's free top, as its
// last act or, for a thread that lives on, when asked: the pages the
// thread's freed work left resident at the top go back to the system, while
// the blocks still in use keep their contents.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "async/worker_pool.h"
#include "util/heap.h"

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

// As a host's picture does: a large mapped block freed raises malloc's trim
// threshold (to twice its size), so the tops that follow stay.
void raise_trim_threshold() {
  void* picture = std::malloc(16 * kMiB);
  std::memset(picture, 1, 16 * kMiB);
  asm volatile("" : : "r"(picture) : "memory");  // the compiler may not drop the block
  std::free(picture);
}

constexpr size_t kPieces = 64, kPieceSize = 100 << 10;

std::vector<void*> take_work() {
  std::vector<void*> work(kPieces);
  for (void*& piece : work) {
    piece = std::malloc(kPieceSize);
    std::memset(piece, 7, kPieceSize);
  }
  return work;
}

// Where the work lay, and how many pages that is.
struct Span {
  uintptr_t from = UINTPTR_MAX, to = 0;
  size_t pages() const { return (to - from) / static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }
  size_t resident() const { return resident_pages(from, to); }
};

// Frees the work, last first, into the top of the thread's arena.
Span free_work(const std::vector<void*>& work) {
  Span span;
  for (void* piece : work) {
    span.from = std::min(span.from, reinterpret_cast<uintptr_t>(piece));
    span.to = std::max(span.to, reinterpret_cast<uintptr_t>(piece) + kPieceSize);
  }
  for (size_t k = work.size(); k-- > 0;) std::free(work[k]);
  return span;
}

TEST(GiveBackThreadTop, TheFreedTopGoesBackAndBlocksInUseStay) {
  std::thread([] {
    raise_trim_threshold();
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
    auto work = take_work();
    std::free(handed_back);
    malloc_trim(0);
    const Span span = free_work(work);
    ASSERT_GT(span.resident(), span.pages() * 9 / 10) << "the freed work should still be resident";

    give_back_thread_top();

    EXPECT_LT(span.resident(), span.pages() / 10);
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

// A thread that lives on gives back once for each ask; an idle thread of
// the worker pool wakes for it.
TEST(GiveBackThreadTop, ALongLivedThreadGivesBackOncePerAsk) {
  ask_threads_to_give_back();
  EXPECT_TRUE(thread_asked_to_give_back());
  EXPECT_TRUE(give_back_thread_top_if_asked());
  EXPECT_FALSE(thread_asked_to_give_back());
  EXPECT_FALSE(give_back_thread_top_if_asked());

  WorkerPool pool(1);
  pool.submit([] { give_back_thread_top_if_asked(); });  // the thread owes the asks before it
  std::promise<Span> left;
  pool.submit([&] {
    raise_trim_threshold();
    left.set_value(free_work(take_work()));
  });
  const Span span = left.get_future().get();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // asleep by now
  ASSERT_GT(span.resident(), span.pages() * 9 / 10) << "the freed work should still be resident";

  ask_threads_to_give_back();
  pool.wake_idle();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (span.resident() >= span.pages() / 10 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LT(span.resident(), span.pages() / 10);
}

}  // namespace
}  // namespace korvane::heap
