// A desktop that keeps changing everywhere, for the remote-desktop
// benchmarks: a child process that redraws the whole screen of an X display
// without pause, cycling through pictures that differ everywhere.
#pragma once

#include <sys/types.h>

#include <string>

namespace korvane::bench {

// Forks the drawer for `display` (of width x height pixels) and returns its
// process id; the caller ends it.
pid_t start_drawer(const std::string& display, int width, int height);

}  // namespace korvane::bench
