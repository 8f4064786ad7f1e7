/*
 * Forks a child process that opens an X display, builds four full-screen pictures and paints them
 * onto the root window in turn, forever. PausedDrawer starts that child, stops it at once, and
 * then moves it between running and stopped with signals. It kills and reaps the child when it is
 * destroyed.
 */
#include "screen_drawer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace korvane::bench {

pid_t start_drawer(const std::string& display, int width, int height) {
  std::fflush(stdout);  // what is buffered is written once, not by both
  const pid_t pid = fork();
  // The parent returns the child's id, or -1 if fork failed. The child continues below and never
  // returns.
  if (pid != 0) return pid;
  ::Display* x = XOpenDisplay(display.c_str());
  // _exit keeps the child from running the parent's exit handlers.
  if (x == nullptr) _exit(1);
  ::Window root = DefaultRootWindow(x);
  ::Visual* visual = DefaultVisual(x, DefaultScreen(x));
  std::vector<::XImage*> pictures;
  for (unsigned seed = 0; seed < 4; ++seed) {
    char* data = static_cast<char*>(std::malloc(size_t(width) * size_t(height) * 4));
    ::XImage* image = XCreateImage(x, visual, 24, ZPixmap, 0, data, unsigned(width), unsigned(height), 32, 0);
    unsigned noise = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y)
      for (int xx = 0; xx < width; ++xx) {
        noise = noise * 1103515245u + 12345u;
        // The red offsets are 0, 40, 80 and 120 for seeds 0 to 3, so red differs between any two
        // pictures at every pixel.
        const unsigned long r = (xx + seed * 40) & 255, g = (y + seed * 70) & 255, b = (noise >> 16) & 63;
        XPutPixel(image, xx, y, (r << 16) | (g << 8) | b);
      }
    pictures.push_back(image);
  }
  ::GC gc = XCreateGC(x, root, 0, nullptr);
  for (unsigned i = 0;; ++i) {
    XPutImage(x, root, gc, pictures[i % pictures.size()], 0, 0, 0, 0, unsigned(width), unsigned(height));
    // Waits for the server to finish each frame, so requests do not pile up.
    XSync(x, False);
  }
}

PausedDrawer::PausedDrawer(const std::string& display, int width, int height)
    : pid_(start_drawer(display, width, height)) {
  if (pid_ <= 0) throw std::runtime_error("cannot start the screen's drawer");
  pause();
}

PausedDrawer::~PausedDrawer() {
  kill(pid_, SIGKILL);
  // Reaps the killed child so no zombie stays behind.
  waitpid(pid_, nullptr, 0);
}

void PausedDrawer::resume() const { kill(pid_, SIGCONT); }
void PausedDrawer::pause() const { kill(pid_, SIGSTOP); }

}  // namespace korvane::bench
