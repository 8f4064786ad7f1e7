// process_wide<T>(): the one lifetime of the library's process-wide state
// (session and connection tables, registries, caches): made on first use and
// never destroyed, not even when the process exits.
//
// Why never destroyed:
//  - The threads that use this state are never joined at exit: the async
//    runtime, the worker pool and the blocking pool live as long as the
//    process, and SSH owner threads, terminal readers and agent clients may
//    be in the middle of a call. A table destroyed by a static destructor
//    would be freed under them.
//  - What the tables hold (SSH connections, TLS database links) would be
//    released during static destruction, after OpenSSL and libssh have run
//    their own clean-up (registered when they were first used, so run before
//    our later-registered destructors): closing a connection then touches
//    freed library state and the process dies instead of exiting.
//  - An orderly shutdown before those clean-ups would have to wait for
//    threads that may be waiting on a silent peer for a whole network time-out,
//    so quitting could hang.
// Left alone, everything ends with the process: the kernel closes the
// sockets, terminals and ports, and peers see the connection end. Memory held
// here stays reachable through the static pointer, so leak checkers do not
// report it.
#pragma once

namespace korvane {

template <class T>
T& process_wide() {
  static T* const instance = new T;
  return *instance;
}

}  // namespace korvane
