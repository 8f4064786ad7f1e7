#include "util/big_blocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVANE_SANITIZED 1
#endif
#endif

namespace korvane::big_blocks {

namespace {

#ifdef KORVANE_SANITIZED
constexpr Source kLibrary(false);
#else
constexpr Source kLibrary(true);
#endif

size_t mapping_length(size_t capacity) {
  static const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (capacity + page - 1) / page * page;
}

}  // namespace

const Source& library() { return kLibrary; }

bool Source::is_mapped(size_t capacity) const { return map_large_ && capacity >= kMappedFrom; }

void* Source::take(size_t capacity, bool zeroed) const {
  capacity = std::max<size_t>(capacity, 1);
  if (is_mapped(capacity)) {
    // A fresh mapping is all zero already.
    const size_t length = mapping_length(capacity);
    void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    // Huge pages for the whole mapping, which the kernel gives where whole
    // 2 MiB pages fit (one fault for each instead of 512). Advised in part,
    // the mapping would be split into pieces of their own, and mremap
    // cannot move a block that spans more than one.
    ::madvise(block, length, MADV_HUGEPAGE);
    return block;
  }
  void* block = zeroed ? std::calloc(capacity, 1) : std::malloc(capacity);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* Source::resize(void* block, size_t capacity, size_t new_capacity) const {
  new_capacity = std::max<size_t>(new_capacity, 1);
  if (block == nullptr) return take(new_capacity);
  const bool was_mapped = is_mapped(capacity), mapped = is_mapped(new_capacity);
  if (!was_mapped && !mapped) {
    void* moved = std::realloc(block, new_capacity);
    if (moved == nullptr) throw std::bad_alloc();
    return moved;
  }
  if (was_mapped && mapped) {
    // The advice goes with the mapping, grown or moved.
    void* moved = ::mremap(block, mapping_length(capacity), mapping_length(new_capacity), MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) throw std::bad_alloc();
    return moved;
  }
  // Across the line the bytes move once, between malloc and a mapping.
  void* moved = take(new_capacity);
  std::memcpy(moved, block, std::min(capacity, new_capacity));
  give_back(block, capacity);
  return moved;
}

void* Source::fit(void* block, size_t capacity, size_t size) const {
  return block != nullptr && is_mapped(capacity) ? resize(block, capacity, size) : block;
}

void Source::give_back(void* block, size_t capacity) const {
  if (block == nullptr) return;
  if (is_mapped(capacity)) {
    ::munmap(block, mapping_length(capacity));
  } else {
    std::free(block);
  }
}

}  // namespace korvane::big_blocks
