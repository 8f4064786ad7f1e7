// The blocks of the library's own buffers that may grow large: the bytes
// and texts it builds and hands to the GUI (a file's content, a listing, a
// picture, a long command output, a reply's strings), and the byte lists the
// GUI hands in. A block of kMappedFrom bytes or more is a mapping of its own:
// taken from the kernel, grown where it lies (mremap, so what came before is
// not copied again as it grows) and unmapped as soon as it is given back.
// Smaller blocks come from malloc.
//
// Why not malloc for the large ones: malloc's settings are the process's,
// and the library lives in its host's. Left to its defaults, glibc's malloc
// takes each block it mapped and sees freed as the size from which the next
// come from its heaps, and lets each thread's heap keep twice that much free
// at its top, which malloc_trim does not hand back. A large buffer of ours
// freed through malloc would so raise what every heap of the process keeps.
// Mapped on their own, the library's large buffers neither stay in a heap
// nor move malloc's thresholds, and cost the same whatever those are.
//
// Under AddressSanitizer and ThreadSanitizer the library takes every block
// from malloc, so that the sanitizers see each one.
#pragma once

#include <cstddef>

namespace korvane::big_blocks {

inline constexpr size_t kMappedFrom = size_t{4} << 20;

// Where blocks come from: from kMappedFrom on a mapping of their own when
// `map_large`, else all from malloc.
class Source {
 public:
  explicit constexpr Source(bool map_large) : map_large_(map_large) {}

  // A block of `capacity` bytes (at least 1), all zero when `zeroed`, else
  // of undefined contents. Throws std::bad_alloc when there is no memory.
  void* take(size_t capacity, bool zeroed = false) const;
  // The block taken with `capacity`, made `new_capacity` (at least 1) long;
  // the first min(capacity, new_capacity) bytes are kept. It may move.
  // Throws std::bad_alloc, leaving `block` as it was. A null block is taken
  // afresh.
  void* resize(void* block, size_t capacity, size_t new_capacity) const;
  // The block taken with `capacity`, made fit to be given back as one of
  // `size` bytes (at most `capacity`) by its next owner: a mapping is cut to
  // that length, while a block of malloc's stays as it is, since malloc
  // knows its size and a shrink would only cost a call.
  void* fit(void* block, size_t capacity, size_t size) const;
  // Frees a block taken with `capacity` (nothing for nullptr).
  void give_back(void* block, size_t capacity) const;
  bool is_mapped(size_t capacity) const;

 private:
  bool map_large_;
};

// The library's source: large blocks mapped, but for the sanitizers.
const Source& library();

inline void* take(size_t capacity, bool zeroed = false) { return library().take(capacity, zeroed); }
inline void* resize(void* block, size_t capacity, size_t new_capacity) {
  return library().resize(block, capacity, new_capacity);
}
inline void* fit(void* block, size_t capacity, size_t size) { return library().fit(block, capacity, size); }
inline void give_back(void* block, size_t capacity) { library().give_back(block, capacity); }

}  // namespace korvane::big_blocks
