#include "util/big_blocks.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "util/sanitized.h"

namespace korvane::big_blocks {

namespace {

constexpr bool kMapLarge = !kSanitized;
constexpr size_t kLibraryKeeps = size_t{16} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

// Whole pages, in steps of a quarter of the power of two below the size:
// blocks within a quarter of each other's size share a length, so a kept one
// serves the next, and a block grown by a little stays where it is.
size_t mapping_length(size_t capacity) {
  static const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  if (capacity > (size_t{1} << 62)) throw std::bad_alloc();
  const size_t step = std::max(page, std::bit_floor(capacity) / 4);
  return (capacity + step - 1) / step * step;
}

void unmap(void* block, size_t length) { ::munmap(block, length); }

}  // namespace

struct Source::Kept {
  std::mutex mutex;
  // Newest last.
  std::vector<std::pair<void*, size_t>> blocks;
  size_t bytes = 0;
};

Source::Source(bool map_large, size_t keep) : map_large_(map_large), keep_(keep), kept_(new Kept) {}

Source::~Source() {
  drop_kept();
  delete kept_;
}

const Source& library() {
  // Never destroyed: blocks are given back from threads that outlive static
  // destruction (util/process_wide.h).
  static const Source* const source = new Source(kMapLarge, kLibraryKeeps);
  return *source;
}

bool Source::is_mapped(size_t capacity) const { return map_large_ && capacity >= kMappedFrom; }

void* Source::take_kept(size_t length) const {
  if (keep_ == 0) return nullptr;
  std::lock_guard lock(kept_->mutex);
  auto& blocks = kept_->blocks;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (it->second != length) continue;
    void* block = it->first;
    blocks.erase(std::next(it).base());
    kept_->bytes -= length;
    return block;
  }
  return nullptr;
}

bool Source::keep(void* block, size_t length) const {
  if (length > std::min(keep_, kKeptLength)) return false;
  std::vector<std::pair<void*, size_t>> dropped;
  {
    std::lock_guard lock(kept_->mutex);
    auto& blocks = kept_->blocks;
    // The oldest make room: the sizes in use now are the likelier next.
    size_t oldest = 0;
    while (kept_->bytes + length > keep_) kept_->bytes -= blocks[oldest++].second;
    dropped.assign(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(oldest));
    blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(oldest));
    blocks.emplace_back(block, length);
    kept_->bytes += length;
  }
  for (const auto& [old, old_length] : dropped) unmap(old, old_length);
  return true;
}

void Source::drop_kept() const {
  std::vector<std::pair<void*, size_t>> dropped;
  {
    std::lock_guard lock(kept_->mutex);
    dropped.swap(kept_->blocks);
    kept_->bytes = 0;
  }
  for (const auto& [block, length] : dropped) unmap(block, length);
}

size_t Source::kept_bytes() const {
  std::lock_guard lock(kept_->mutex);
  return kept_->bytes;
}

void* Source::take(size_t capacity, bool zeroed) const {
  capacity = std::max<size_t>(capacity, 1);
  if (is_mapped(capacity)) {
    const size_t length = mapping_length(capacity);
    if (void* block = take_kept(length)) {
      if (zeroed) std::memset(block, 0, capacity);
      return block;
    }
    // A fresh mapping is all zero already.
    void* block = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    // Huge pages for the whole mapping, which the kernel gives where whole
    // 2 MiB pages fit (one fault for each instead of 512). Advised in part,
    // the mapping would be split into pieces of their own, and mremap
    // cannot move a block that spans more than one.
    if (length >= kHugePage) ::madvise(block, length, MADV_HUGEPAGE);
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
    const size_t length = mapping_length(capacity), new_length = mapping_length(new_capacity);
    if (length == new_length) return block;
    // Grown into a kept block of the new length where there is one, rather
    // than where it lies: there it would fault in a fresh page for every
    // 4 KiB it gains, and the old block, kept in turn, serves the next one
    // growing through the same lengths. A channel's queue refills so, many
    // times a second during an upload, and the copy costs less than the
    // faults.
    if (new_length > length) {
      if (void* kept = take_kept(new_length)) {
        std::memcpy(kept, block, capacity);
        give_back(block, capacity);
        return kept;
      }
    }
    // The advice goes with the mapping, grown or moved; a mapping grown past
    // 2 MiB gets it now.
    void* moved = ::mremap(block, length, new_length, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) throw std::bad_alloc();
    if (length < kHugePage && new_length >= kHugePage) ::madvise(moved, new_length, MADV_HUGEPAGE);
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
  if (!is_mapped(capacity)) return std::free(block);
  const size_t length = mapping_length(capacity);
  if (!keep(block, length)) unmap(block, length);
}

}  // namespace korvane::big_blocks
