// Giving back what closed sessions and large replies freed. A GUI stays
// open for days: when a session closes, or a call has built a large reply
// (a listing of a huge directory, a long query result), the memory its
// buffers held stays with malloc's arenas (util/heap.h) until it is handed
// back, which happens here once the freeing has settled, so that the
// process comes back near where it started.
#pragma once

#include <cstddef>

namespace korvane::bridge {

// Some seconds after the last of a burst of these, and off the threads that
// serve calls, the pages inside free blocks go back to the system.

// A session, forward or connection was closed. What the session's own
// threads free as they end (a goodbye to its server, a desktop's thread) is
// given back with it.
void give_back_memory_after_close();

// A message of `bytes` (its objects, strings and arrays) was posted and
// freed: when it was large, what the call built for it (the reply's value,
// the data it came from) is free as well and is given back.
void give_back_memory_after_post(size_t bytes);

// How many times free memory was given back so far; for tests.
size_t memory_given_back();

}  // namespace korvane::bridge
