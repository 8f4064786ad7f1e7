// The tops of malloc's arenas, for the memory benchmarks: what each arena
// keeps resident after its last block in use, which malloc_trim leaves alone
// for every arena but the first. glibc has no call that tells (malloc_info
// counts an arena's free memory, not where it lies or what of it is
// resident), so this reads glibc's own records as a debugger does. Every
// arena but the first lives in heaps that are mappings of 64 MiB aligned to
// their size, each beginning with a record of the heap: its arena, the heap
// before it and the size in use. An arena's record lies in its first heap,
// and holds the top block after its lock, its flags and its fast bins. What
// is read is checked against what glibc keeps true (the top ends the
// arena's newest heap); an arena that fails the check is reported
// unreadable instead of guessed at. Meant for a process at rest: the
// records are read without malloc's locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::bench {

struct ArenaTop {
  uintptr_t arena = 0;  // malloc's record of the arena
  size_t heaps = 0;
  bool readable = false;
  size_t top_bytes = 0;
  size_t top_resident = 0;  // bytes of whole pages
};

// A mapping as /proc/self/maps (and each mapping's first line in
// /proc/self/smaps) tells it.
struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  std::string perms;
  unsigned long long inode = 0;
  std::string path;  // empty for an anonymous mapping
};
// The mapping a line begins, or nothing for any other line.
std::optional<Mapping> parse_mapping(const std::string& line);
// Whether `m` is a heap of an arena other than the first: an anonymous
// read-write mapping that starts on a 64 MiB boundary (glibc aligns them to
// their largest size).
bool is_arena_heap(const Mapping& m);

// Every arena but the first, in the order of their first heaps' addresses.
std::vector<ArenaTop> arena_tops();

// What is resident in the first arena's heap, which grows by moving the
// program's break ("[heap]" in /proc/self/smaps).
size_t first_arena_resident();

// The arena whose heap holds `block`, or 0 for a block outside every such
// heap (from the first arena, or a mapping of its own).
uintptr_t arena_of(const void* block);

// The arena the calling thread takes its blocks from: that of a block of a
// size malloc serves from the thread's arena (above its per-thread caches,
// below every mapping threshold), taken and freed at once.
uintptr_t arena_of_this_thread();

}  // namespace korvane::bench
