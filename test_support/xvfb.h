// A virtual X display for tests, with a client connection of the test's own
// that looks at windows, can play a window manager, and reads the screen.
// Xvfb by default; any X server that takes -displayfd serves the same way
// (TigerVNC's Xvnc, an X server with a VNC server built in).
#pragma once

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace korvane::test_support {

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

struct XServerOptions {
  std::string program = "/usr/bin/Xvfb";
  // Arguments besides the display choice, e.g. the screen's size.
  std::vector<std::string> args = {"-screen", "0", "1600x1000x24"};
};

class Xvfb {
 public:
  explicit Xvfb(const XServerOptions& options = {});  // on a free display number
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

  // The test's own connection, for what the helpers above do not cover.
  ::Display* connection() const { return x_; }
  // The directory the server's output goes to, removed with the program's.
  const std::string& dir() const { return dir_; }

 private:
  ::Atom atom(const char* name);
  std::optional<std::string> text_property(::Window window, const char* name, ::Atom type);

  std::string dir_;
  std::optional<Process> server_;
  std::string display_;
  ::Display* x_ = nullptr;
  ::Window wm_check_ = 0;
};

}  // namespace korvane::test_support
