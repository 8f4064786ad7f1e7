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

// A drawer stopped as soon as it starts, for a desktop that changes only
// while a session watches it; it ends with the object.
class PausedDrawer {
 public:
  PausedDrawer(const std::string& display, int width, int height);
  ~PausedDrawer();
  PausedDrawer(const PausedDrawer&) = delete;
  PausedDrawer& operator=(const PausedDrawer&) = delete;

  void resume() const;
  void pause() const;

 private:
  pid_t pid_;
};

}  // namespace korvane::bench
