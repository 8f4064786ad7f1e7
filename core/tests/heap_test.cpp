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
#include <string>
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

// Where the work lay, and how many pages that is. Its pieces follow one
// another in a fresh arena, but an arena an earlier thread left may serve
// some of them from free blocks elsewhere.
struct Span {
  std::vector<uintptr_t> pieces;
  size_t pages() const {
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    size_t whole = 0;
    for (uintptr_t at : pieces) whole += (((at + kPieceSize) & ~(page - 1)) - ((at + page - 1) & ~(page - 1))) / page;
    return whole;
  }
  size_t resident() const {
    size_t pages = 0;
    for (uintptr_t at : pieces) pages += resident_pages(at, at + kPieceSize);
    return pages;
  }
};

// Frees the work, last first, into the top of the thread's arena.
Span free_work(const std::vector<void*>& work) {
  Span span;
  for (void* piece : work) span.pieces.push_back(reinterpret_cast<uintptr_t>(piece));
  for (size_t k = work.size(); k-- > 0;) std::free(work[k]);
  return span;
}

// What lies below the work in the arena when the work is freed into its
// top. A block is touched whole, at the first byte of every 124 KiB and
// 16 bytes (where the give-back's pieces put malloc's headers, as an earlier
// give-back left them), or not at all; it stays in use, is freed and handed
// back by malloc_trim before the work is freed (into malloc's bins, since
// the blocks in use around it keep it from the top), or is freed after the
// work, joining the top below it.
enum class Touch { kWhole, kHeaderPages, kNone };
enum class Fate { kKept, kTrimmedInBins, kJoinsTop };
struct Block {
  size_t bytes;
  Touch touch;
  Fate fate;
};

constexpr size_t kGiveBackStride = (124 << 10) + 16;

void touch(void* block, const Block& b) {
  auto* bytes = static_cast<unsigned char*>(block);
  // Memory the arena served before may be resident still, whatever this
  // block makes of it.
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(block) + b.bytes) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  if (b.touch == Touch::kWhole) std::memset(bytes, static_cast<int>(b.bytes % 251), b.bytes);
  if (b.touch == Touch::kHeaderPages)
    for (size_t at = 0; at < b.bytes; at += kGiveBackStride) bytes[at] = 1;
}

std::vector<Block> repeated(std::vector<Block> some, size_t times) {
  std::vector<Block> all;
  for (size_t k = 0; k < times; ++k) all.insert(all.end(), some.begin(), some.end());
  return all;
}

struct TopCase {
  const char* name;
  std::vector<Block> below;
};

class GiveBackThreadTopBelow : public testing::TestWithParam<TopCase> {};

TEST_P(GiveBackThreadTopBelow, TheFreedTopGoesBackAndBlocksInUseStay) {
  std::thread([] {
    raise_trim_threshold();
    const std::vector<Block>& below = GetParam().below;
    std::vector<void*> blocks;
    for (const Block& b : below) {
      blocks.push_back(std::malloc(b.bytes));
      touch(blocks.back(), b);
    }
    auto work = take_work();
    for (size_t k = 0; k < below.size(); ++k)
      if (below[k].fate == Fate::kTrimmedInBins) std::free(blocks[k]);
    malloc_trim(0);
    const Span span = free_work(work);
    for (size_t k = below.size(); k-- > 0;)
      if (below[k].fate == Fate::kJoinsTop) std::free(blocks[k]);
    ASSERT_GT(span.resident(), span.pages() * 9 / 10) << "the freed work should still be resident";

    give_back_thread_top();

    EXPECT_LT(span.resident(), span.pages() / 10);
    for (size_t k = 0; k < below.size(); ++k) {
      if (below[k].fate != Fate::kKept) continue;
      const auto* bytes = static_cast<const unsigned char*>(blocks[k]);
      const size_t size = below[k].bytes;
      for (size_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], size % 251) << "block of " << size << " at " << i;
      std::free(blocks[k]);
    }
    // The arena serves the next blocks as before.
    void* again = std::malloc(kPieces * kPieceSize);
    std::memset(again, 3, kPieces * kPieceSize);
    asm volatile("" : : "r"(again) : "memory");
    std::free(again);
  }).join();
}

constexpr Block kFence{64, Touch::kWhole, Fate::kKept};

INSTANTIATE_TEST_SUITE_P(
    Layouts, GiveBackThreadTopBelow,
    testing::Values(
        TopCase{"BlocksInUseAndATrimmedFreeBlock",
                {{40, Touch::kWhole, Fate::kKept},
                 {5000, Touch::kWhole, Fate::kKept},
                 {100000, Touch::kWhole, Fate::kKept},
                 {kMiB, Touch::kWhole, Fate::kTrimmedInBins},
                 kFence}},
        // malloc serves the give-back's pieces from its bins first: more
        // than 2 MiB of untouched memory before the top.
        TopCase{"ALargeTrimmedFreeBlock", {kFence, {3 * kMiB, Touch::kWhole, Fate::kTrimmedInBins}, kFence}},
        TopCase{"ManyTrimmedFreeBlocks", repeated({{130 << 10, Touch::kWhole, Fate::kTrimmedInBins}, kFence}, 24)},
        TopCase{"AnEarlierGiveBacksTrace", {kFence, {3 * kMiB, Touch::kHeaderPages, Fate::kJoinsTop}}},
        TopCase{"AHoleAfterResidentTop",
                {kFence, {kMiB, Touch::kWhole, Fate::kJoinsTop}, {256 << 10, Touch::kNone, Fate::kJoinsTop}}},
        TopCase{"ATraceThenAHole",
                {kFence,
                 {3 * kMiB, Touch::kHeaderPages, Fate::kJoinsTop},
                 {204 << 10, Touch::kNone, Fate::kJoinsTop}}},
        TopCase{"TrimmedBlocksInBinsAndATraceInTheTop",
                {kFence,
                 {3 * kMiB, Touch::kWhole, Fate::kTrimmedInBins},
                 kFence,
                 {2 * kMiB, Touch::kHeaderPages, Fate::kJoinsTop},
                 {kMiB, Touch::kNone, Fate::kJoinsTop}}}),
    [](const testing::TestParamInfo<TopCase>& info) { return std::string(info.param.name); });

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
