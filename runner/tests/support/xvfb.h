// A virtual X display for the runner's tests, with a client connection of the
// test's own that looks at the runner's windows and can play a window manager.
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace runner_test {

struct TopLevel {
  ::Window id = 0;
  std::string title;
  std::string instance_name;  // the first half of WM_CLASS: the program name
  int width = 0;
  int height = 0;
  // Decorations asked of the window manager through _MOTIF_WM_HINTS; GTK
  // asks for none when it draws the title bar itself.
  std::optional<long> decorations;
};

class Xvfb {
 public:
  Xvfb();  // on a free display number
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }

  // Announces a window manager of that name the way EWMH window managers do
  // (a _NET_SUPPORTING_WM_CHECK window carrying _NET_WM_NAME); nothing
  // announces no window manager at all.
  void set_window_manager_name(const std::optional<std::string>& name);

  // The viewable top-level windows of process `pid`.
  std::vector<TopLevel> windows_of(pid_t pid);

  // Asks the window to close, as a window manager's close button does.
  void close(::Window window);

  // Saves the whole screen as an image file.
  void screenshot(const std::string& path);

 private:
  ::Atom atom(const char* name);
  std::optional<std::string> text_property(::Window window, const char* name, ::Atom type);

  std::string dir_;
  std::optional<Process> server_;
  std::string display_;
  ::Display* x_ = nullptr;
  ::Window wm_check_ = 0;
};

}  // namespace runner_test
