// The blocks of the library's own buffers that may grow large: the bytes
// and texts it builds and hands to the GUI (a file's content, a listing, a
// picture, a command's output, a reply's strings), the bytes queued for a
// channel, and the byte lists the GUI hands in. A block of kMappedFrom bytes
// or more is a mapping of its own: taken from the kernel, grown into a kept
// block of its new size or else where it lies (mremap, so what came before
// is not copied again as it grows) and unmapped when given back, or kept for
// the next block of its size while the few kept stay small. Smaller blocks
// come from malloc.
//
// Why not malloc for the large ones: the library lives in its host's
// process, and leaves malloc's settings as the host has them. Under glibc's
// defaults each thread's arena keeps at its top up to twice the largest
// mapped block anyone freed (up to 64 MiB, and the host's own pictures raise
// it), which malloc_trim does not hand back. A buffer of ours served from an
// arena would stay there as that arena's top once freed, on each of the many
// threads that do the work, and one freed as a mapping of malloc's would
// raise that figure for every arena of the process. Mapped on their own, the
// library's large buffers stay in no arena, move none of malloc's
// thresholds, and cost the same whatever the host's settings are.
//
// Why keep some: a fresh mapping costs a page fault and a cleared page for
// every 4 KiB of it, and the busy paths (an upload's channel queue, a
// download's chunks, a desktop's frames) take and give back blocks of the
// same sizes over and over. Lengths are rounded up to a few sizes for each
// power of two, so that such blocks fit one another.
//
// Under AddressSanitizer and ThreadSanitizer the library takes every block
// from malloc, so that the sanitizers see each one.
#pragma once

#include <cstddef>

namespace korvane::big_blocks {

// glibc's own first line between its heaps and mappings.
inline constexpr size_t kMappedFrom = size_t{128} << 10;

// Where blocks come from: from kMappedFrom on a mapping of their own when
// `map_large`, else all from malloc. Up to `keep` bytes of mappings given
// back, each of at most kKeptLength, are kept for the next blocks of their
// length.
class Source {
 public:
  static constexpr size_t kKeptLength = size_t{4} << 20;

  explicit Source(bool map_large, size_t keep = 0);
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // A block of `capacity` bytes (at least 1), all zero when `zeroed`, else
  // of undefined contents. Throws std::bad_alloc when there is no memory.
  void* take(size_t capacity, bool zeroed = false) const;
  // The block taken with `capacity`, made `new_capacity` (at least 1) long;
  // the first min(capacity, new_capacity) bytes are kept. It may move: a
  // mapping grows into a kept block of its new length where there is one.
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

  // Unmaps the kept blocks: for the moments after much was given back, such
  // as sessions' ends.
  void drop_kept() const;
  // The bytes of the mappings kept now.
  size_t kept_bytes() const;

 private:
  struct Kept;

  void* take_kept(size_t length) const;
  bool keep(void* block, size_t length) const;

  const bool map_large_;
  const size_t keep_;
  Kept* const kept_;
};

// The library's source: large blocks mapped, and up to 16 MiB of them kept,
// but for the sanitizers.
const Source& library();

inline void* take(size_t capacity, bool zeroed = false) { return library().take(capacity, zeroed); }
inline void* resize(void* block, size_t capacity, size_t new_capacity) {
  return library().resize(block, capacity, new_capacity);
}
inline void* fit(void* block, size_t capacity, size_t size) { return library().fit(block, capacity, size); }
inline void give_back(void* block, size_t capacity) { library().give_back(block, capacity); }

}  // namespace korvane::big_blocks

namespace korvane {

// For the standard containers whose blocks may grow large (a text built by
// appending, a queue of bytes).
template <class T>
struct BigBlockAllocator {
  using value_type = T;

  BigBlockAllocator() = default;
  template <class U>
  BigBlockAllocator(const BigBlockAllocator<U>& /*other*/) {}

  T* allocate(size_t n) { return static_cast<T*>(big_blocks::take(n * sizeof(T))); }
  void deallocate(T* block, size_t n) { big_blocks::give_back(block, n * sizeof(T)); }

  template <class U>
  bool operator==(const BigBlockAllocator<U>& /*other*/) const {
    return true;
  }
};

}  // namespace korvane
