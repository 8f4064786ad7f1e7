#include "arena_tops.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace korvane::bench {

namespace {

constexpr uintptr_t kHeapSpan = uintptr_t{64} << 20;

// glibc's record at the start of each heap (malloc/arena.c, heap_info).
struct HeapRecord {
  uintptr_t arena;
  const HeapRecord* prev;
  size_t size;
};

// In glibc's record of an arena (malloc/malloc.c, malloc_state): the lock,
// the flags and the fast-chunks flag (three ints, padded to 16 bytes), then
// ten fast bins, then the top.
constexpr size_t kTopOffset = 16 + 10 * sizeof(void*);
// A block's size lies in the word before its contents, its three low bits
// flags.
constexpr size_t kSizeFlags = 7;

struct Heap {
  uintptr_t start = 0;
  size_t mapped = 0;  // the readable part of its mapping
  HeapRecord record{};
};

// The heaps of arenas other than the first, with the record each begins
// with; the records are checked by the caller.
std::vector<Heap> heaps() {
  std::vector<Heap> found;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const auto mapping = parse_mapping(line);
    if (!mapping || !is_arena_heap(*mapping)) continue;
    Heap heap{mapping->start, mapping->end - mapping->start, *reinterpret_cast<const HeapRecord*>(mapping->start)};
    if (heap.record.size == 0 || heap.record.size > std::min<size_t>(heap.mapped, kHeapSpan)) continue;
    found.push_back(heap);
  }
  return found;
}

size_t resident_bytes(uintptr_t from, uintptr_t to) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  from = (from + page - 1) & ~(page - 1);
  to &= ~(page - 1);
  if (to <= from) return 0;
  std::vector<unsigned char> pages((to - from) / page);
  if (::mincore(reinterpret_cast<void*>(from), to - from, pages.data()) != 0) return 0;
  return static_cast<size_t>(std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; })) * page;
}

}  // namespace

std::optional<Mapping> parse_mapping(const std::string& line) {
  uintptr_t start = 0, end = 0;
  char perms[8] = {};
  unsigned long long offset = 0, inode = 0;
  char device[16] = {};
  int consumed = 0;
  if (std::sscanf(line.c_str(), "%lx-%lx %7s %llx %15s %llu %n", &start, &end, perms, &offset, device, &inode,
                  &consumed) < 6)
    return std::nullopt;
  return Mapping{start, end, perms, inode, line.substr(std::min<size_t>(static_cast<size_t>(consumed), line.size()))};
}

bool is_arena_heap(const Mapping& m) {
  return m.path.empty() && m.inode == 0 && m.start % kHeapSpan == 0 && m.perms.starts_with("rw");
}

std::vector<ArenaTop> arena_tops() {
  const std::vector<Heap> all = heaps();
  // An arena's first heap holds the arena's record right after its own.
  std::map<uintptr_t, std::vector<const Heap*>> of_arena;
  for (const Heap& heap : all) {
    if (heap.record.prev == nullptr && heap.record.arena > heap.start && heap.record.arena < heap.start + 256)
      of_arena[heap.record.arena];
  }
  for (const Heap& heap : all) {
    if (auto it = of_arena.find(heap.record.arena); it != of_arena.end()) it->second.push_back(&heap);
  }
  std::vector<ArenaTop> tops;
  for (const auto& [arena, its_heaps] : of_arena) {
    ArenaTop top{.arena = arena, .heaps = its_heaps.size()};
    const auto top_block = *reinterpret_cast<const uintptr_t*>(arena + kTopOffset);
    for (const Heap* heap : its_heaps) {
      const uintptr_t end = heap->start + heap->record.size;
      if (top_block <= heap->start || top_block + 2 * sizeof(size_t) > end) continue;
      const size_t size = *reinterpret_cast<const size_t*>(top_block + sizeof(size_t)) & ~kSizeFlags;
      if (top_block + size != end) break;
      top.readable = true;
      top.top_bytes = size;
      top.top_resident = resident_bytes(top_block, end);
      break;
    }
    tops.push_back(top);
  }
  return tops;
}

size_t first_arena_resident() {
  std::ifstream smaps("/proc/self/smaps");
  bool in_heap = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.find('-') < line.find(' ') && line.find(':') > line.find(' ')) {
      in_heap = line.size() >= 6 && line.compare(line.size() - 6, 6, "[heap]") == 0;
      continue;
    }
    unsigned long long kb = 0;
    if (in_heap && std::sscanf(line.c_str(), "Rss: %llu kB", &kb) == 1) return kb << 10;
  }
  return 0;
}

uintptr_t arena_of(const void* block) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(block) & ~(kHeapSpan - 1);
  for (const Heap& heap : heaps())
    if (heap.start == start) return heap.record.arena;
  return 0;
}

uintptr_t arena_of_this_thread() {
  void* probe = std::malloc(4000);
  const uintptr_t arena = arena_of(probe);
  std::free(probe);
  return arena;
}

}  // namespace korvane::bench
