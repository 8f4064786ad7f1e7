#include "util/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "util/sanitized.h"

namespace korvane::heap {

namespace {
// The blocks the busy paths take and free again and again stay below this:
// an SFTP upload's channel queue, the RDP stack's buffers for each update.
// Served from the arenas, they reuse memory malloc keeps (mapped of their
// own, or taken from a heap whose top was just given back, each would cost
// a fresh page, and its fault, for every 4 KiB: an upload ran at a third of
// its speed with both thresholds at malloc's 128 KiB). Larger blocks (a
// file's content, a listing's text, a whole picture) are mapped of their own
// and go back to the system when freed; a heap keeps at most this much free
// at its top.
constexpr int kMapOwnFrom = 4 << 20;
constexpr int kTrimBeyond = 4 << 20;
}  // namespace

void hold_thresholds() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, kMapOwnFrom);
    mallopt(M_TRIM_THRESHOLD, kTrimBeyond);
  });
}

void give_back_free_memory() { malloc_trim(0); }

namespace {
std::atomic<uint64_t> asks{0};
// A thread that starts owes the asks made before it: its first look
// answers them all at once.
thread_local uint64_t asks_answered = 0;
}  // namespace

void ask_threads_to_give_back() { asks.fetch_add(1, std::memory_order_relaxed); }

bool thread_asked_to_give_back() { return asks.load(std::memory_order_relaxed) != asks_answered; }

bool give_back_thread_top_if_asked() {
  if (!thread_asked_to_give_back()) return false;
  asks_answered = asks.load(std::memory_order_relaxed);
  give_back_thread_top();
  return true;
}

namespace {

// Below the least size malloc ever maps of its own (128 KiB), so that every
// piece comes from this thread's arena, and the freed pieces never move
// malloc's thresholds.
constexpr size_t kPiece = 124 << 10;
// The span of a heap of an arena other than the first: each lies alone in
// a mapping of this length and alignment, of which the part in use is
// readable and the rest reserved.
constexpr uintptr_t kArenaHeapSpan = uintptr_t{64} << 20;
// Enough pieces for a full heap's top and as much again of free blocks that
// malloc serves first: an arena whose heaps hold more gives back what the
// pieces reach.
constexpr size_t kMostPieces = 2 * kArenaHeapSpan / kPiece;

uintptr_t page_size() {
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

// The end of the last resident page in [from, to), 0 when none is, or
// nothing when the range is not all mapped. Read backwards a window at a
// time, so that the unused end of a heap costs a few calls.
std::optional<uintptr_t> resident_end(uintptr_t from, uintptr_t to) {
  constexpr size_t kWindowPages = 1024;
  const uintptr_t page = page_size();
  std::array<unsigned char, kWindowPages> resident;
  from = (from + page - 1) & ~(page - 1);
  to &= ~(page - 1);
  while (to > from) {
    const uintptr_t begin = to - from > kWindowPages * page ? to - kWindowPages * page : from;
    if (::mincore(reinterpret_cast<void*>(begin), to - begin, resident.data()) != 0) return std::nullopt;
    for (size_t k = (to - begin) / page; k-- > 0;)
      if (resident[k] & 1) return begin + (k + 1) * page;
    to = begin;
  }
  return 0;
}

// The end of the last resident page after a piece at `at` within the heap
// that holds it, or 0 when none is: for an arena other than the first, the
// rest of its heap's span, all of it mapped; for the first arena, whose
// heap grows by moving the program's break, up to that break. After the
// piece lies malloc's header of the next block, written as the piece was
// taken: the pages from the one after it count.
uintptr_t resident_after(uintptr_t at) {
  const uintptr_t page = page_size();
  const uintptr_t from = (at + kPiece + 2 * sizeof(size_t) + page - 1) & ~(page - 1);
  const uintptr_t span_end = (at & ~(kArenaHeapSpan - 1)) + kArenaHeapSpan;
  if (from >= span_end) return 0;
  if (const auto end = resident_end(from, span_end)) return *end;
  const auto brk = reinterpret_cast<uintptr_t>(::sbrk(0));
  return at < brk ? resident_end(from, brk).value_or(0) : 0;
}

}  // namespace

void give_back_thread_top() {
  if (kSanitized) return;
  const uintptr_t page = page_size();
  std::array<void*, kMostPieces> pieces;  // on the stack: no block of the arena
  std::array<unsigned char, kPiece / 4096 + 1> resident;
  size_t taken = 0;
  // Where the last look found resident memory to end after an untouched
  // piece: pieces below it need no look of their own.
  uintptr_t known_end = 0;
  // malloc serves the pieces from the free blocks of its bins first (some of
  // them handed back by malloc_trim already, untouched), then from the top,
  // upwards and one after the other; the top may hold holes of pages handed
  // back before. The first untouched piece after which nothing of its heap
  // is resident is the end of what the top holds.
  while (taken < pieces.size()) {
    void* piece = std::malloc(kPiece);
    if (!piece) break;
    pieces[taken++] = piece;
    const auto at = reinterpret_cast<uintptr_t>(piece);
    // The piece's first page holds malloc's header and, once freed, its
    // links: only the whole pages after it are handed back.
    const uintptr_t begin = (at + page - 1) & ~(page - 1);
    const uintptr_t end = (at + kPiece) & ~(page - 1);
    const size_t pages = end > begin ? (end - begin) / page : 0;
    if (pages == 0 || pages > resident.size()) continue;
    bool any_resident = ::mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()) != 0;
    for (size_t k = 0; k < pages && !any_resident; ++k) any_resident = resident[k] & 1;
    if (any_resident) {
      ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    } else if (!(at < known_end && (at ^ known_end) < kArenaHeapSpan)) {
      known_end = resident_after(at);
      if (known_end == 0) break;
    }
  }
  // Freed last first, each joins the top again.
  while (taken > 0) std::free(pieces[--taken]);
}

}  // namespace korvane::heap
