// Giving back what closed sessions freed. A GUI stays open for days: when a
// session closes, the memory its buffers held stays with malloc's arenas
// (util/heap.h) until it is handed back, which happens here once closing
// has settled, so that the process comes back near where it started.
#pragma once

namespace korvane::bridge {

// A session, forward or connection was closed: some seconds after the last
// of a burst of closes, and off the threads that serve calls, the pages
// inside free blocks go back to the system. What the session's own threads
// free as they end (a goodbye to its server, a desktop's thread) is given
// back with it.
void give_back_memory_after_close();

}  // namespace korvane::bridge
