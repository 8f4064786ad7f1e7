#include "util/heap.h"

#include <malloc.h>

#include <mutex>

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

}  // namespace korvane::heap
