// The process's heap (glibc's malloc) and the memory it keeps once blocks
// are freed. Both programs run for days, and their work comes in bursts of
// large transient buffers (output chunks, file contents, listings, reply
// texts, frames) on many threads, each of which malloc serves from an arena
// of its own. Left to its defaults, malloc keeps what a burst freed:
//  - it raises the size from which a block gets a mapping of its own to the
//    largest such block freed so far (up to 32 MiB), and its trim threshold
//    to twice that, so that after one large buffer the next ones come from
//    the arenas, and a thread's arena gives the top of its heap back only
//    once that much of it is free;
//  - memory inside free blocks between blocks in use is never given back.
// So every day of the same work left more behind, spread over the arenas.
#pragma once

namespace korvane::heap {

// Holds malloc's thresholds at fixed values instead of the ones it raises:
// a block of 4 MiB or more is mapped of its own and unmapped when freed, and
// an arena's heap gives back its free top beyond 4 MiB. They are
// process-wide settings (mallopt), taken on the first call and kept from
// then on, so only a program that owns its process calls this (korvane-mcp,
// for its own and its dependencies' blocks); the library, a guest in its
// host's process, never does, and keeps its own large buffers out of
// malloc instead (util/big_blocks.h).
void hold_thresholds();

// Hands back to the system the pages inside free blocks of every arena
// (malloc_trim); the tops of the arenas of threads other than the first
// stay as malloc's thresholds allow. It walks every arena under its lock, so
// it is meant for the moments after much was freed, such as the end of a
// session, off the threads that serve calls.
void give_back_free_memory();

}  // namespace korvane::heap
