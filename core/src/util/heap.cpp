#include "util/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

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

void give_back_thread_top() {
  if (kSanitized) return;
  // Below the least size malloc ever maps of its own (128 KiB), so that
  // every piece comes from this thread's arena, and the freed pieces never
  // move malloc's thresholds.
  constexpr size_t kPiece = 124 << 10;
  // The most a heap of an arena spans (64 MiB), in pieces.
  constexpr size_t kMostPieces = (size_t{64} << 20) / kPiece + 1;
  // Pieces of which no page is resident that are taken before giving up:
  // each such piece costs malloc's header of the next one a fresh page.
  constexpr int kMostUntouched = 16;
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::array<void*, kMostPieces> pieces;  // on the stack: no block of the arena
  std::array<unsigned char, kPiece / 4096 + 1> resident;
  size_t taken = 0;
  int untouched = 0;
  bool last_resident = false;
  // malloc serves the pieces from the free blocks of its bins first (some of
  // them handed back by malloc_trim already), then from the top, upwards
  // and one after the other. The first untouched piece right after a
  // resident one is the end of what the top ever held.
  while (taken < pieces.size() && untouched < kMostUntouched) {
    void* piece = std::malloc(kPiece);
    if (!piece) break;
    const auto at = reinterpret_cast<uintptr_t>(piece);
    const bool follows = taken > 0 && at > reinterpret_cast<uintptr_t>(pieces[taken - 1]) &&
                         at - reinterpret_cast<uintptr_t>(pieces[taken - 1]) <= kPiece + 64;
    pieces[taken++] = piece;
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
    } else {
      if (follows && last_resident) break;
      ++untouched;
    }
    last_resident = any_resident;
  }
  // Freed last first, each joins the top again.
  while (taken > 0) std::free(pieces[--taken]);
}

}  // namespace korvane::heap
