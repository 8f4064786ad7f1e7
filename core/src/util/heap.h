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

// Hands back to the system the free top of the calling thread's arena: the
// memory a thread's work used last, which malloc_trim leaves alone for every
// arena but the first one's, and which malloc itself gives back only once it
// reaches the trim threshold (up to 64 MiB, raised by any large block freed
// in the process, the host's pictures included). A thread that ends leaves
// its arena to the next thread that starts, which may be a light one while
// the next heavy one takes another arena; so, day after day, every arena
// would keep a top as large as the heaviest work it ever served. Called by a
// thread of the library's own as its last act after a session's work (an
// SSH connection's, a remote desktop's, a blocking job's): it takes the top
// in pieces malloc serves from the arena, hands back their resident pages
// and frees them again, so it touches no memory but blocks it holds and
// changes none of malloc's settings. It goes on through the free blocks
// malloc serves first and through the holes of the top, for as long as any
// page of the heap after the piece is resident. It costs a madvise (and the
// TLB flush it brings) for every 124 KiB of resident top, a few milliseconds
// for some MiB, and a piece and a look at the heap's pages for an arena with
// nothing to give back; nothing under the sanitizers, whose allocators have
// no such tops.
void give_back_thread_top();

// The library's long-lived threads (the runtime's, the worker pool's) never
// end, and the top of each one's arena grows to the most its work ever
// needed at once. After closes, the give-back asks each of them to hand its
// top back at its next idle moment.
void ask_threads_to_give_back();

// Whether the calling thread was asked since it last gave back.
bool thread_asked_to_give_back();

// For a long-lived thread at an idle moment: gives back its arena's top
// once for each ask since it last did. True when it gave back now.
bool give_back_thread_top_if_asked();

}  // namespace korvane::heap
