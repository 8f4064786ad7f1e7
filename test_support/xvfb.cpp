/*
 * Starts an Xvfb server on a display number it picks itself and holds one Xlib connection, x_, to
 * it for inspecting and driving the runner's windows. The constructor reads the display name from
 * a pipe the server writes to, then connects and installs an error handler that ignores X errors.
 * Queries on windows that vanish therefore fail quietly. The destructor closes the connection
 * before stopping the server. set_window_manager_name keeps at most one check window in wm_check_
 * and replaces it on each call.
 */
#include "xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

#include "run_dir.h"

namespace korvane::test_support {

namespace {

// Windows come and go while the test looks at them; a vanished window is no
// reason to end the test program, which Xlib's default handler would do.
int ignore_x_errors(::Display*, ::XErrorEvent*) { return 0; }

// Xvfb writes the display number it chose and a line feed.
std::string read_display_name(int fd) {
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Bytes are read one at a time until a line feed, each wait bounded by what remains of one
  // 30-second deadline; a reply of "99\n" gives ":99".
  while (number.empty() || number.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      throw std::runtime_error("Xvfb did not report its display");
    char c;
    if (::read(fd, &c, 1) != 1) throw std::runtime_error("Xvfb ended before reporting its display");
    number += c;
  }
  number.pop_back();
  return std::string(":").append(number);
}

}  // namespace

Xvfb::Xvfb(const XServerOptions& options) : dir_(make_temp_dir("xvfb")) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // -displayfd lets the server pick a free display number and tell it.
  // Clients reach it through Linux's abstract socket alone: a socket in
  // /tmp/.X11-unix, the folder X servers share, would leave that folder
  // behind where the server made it.
  std::vector<std::string> argv{options.program, "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                                "-nolisten", "unix"};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // fds[1] is passed as inherit_fd so the write end survives exec despite O_CLOEXEC; the parent
  // closes its copy next, so the read sees end of file if the server exits early.
  server_.emplace(options.program, argv, Env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir_}}, dir_ + "/xvfb", fds[1]);
  ::close(fds[1]);
  display_ = read_display_name(fds[0]);
  ::close(fds[0]);
  x_ = ::XOpenDisplay(display_.c_str());
  if (x_ == nullptr) throw std::runtime_error("cannot connect to Xvfb at " + display_);
  ::XSetErrorHandler(ignore_x_errors);
}

Xvfb::~Xvfb() {
  if (x_ != nullptr) ::XCloseDisplay(x_);
  server_->stop();
}

::Atom Xvfb::atom(const char* name) { return ::XInternAtom(x_, name, False); }

void Xvfb::set_window_manager_name(const std::optional<std::string>& name) {
  ::Window root = DefaultRootWindow(x_);
  ::Atom check = atom("_NET_SUPPORTING_WM_CHECK");
  ::XDeleteProperty(x_, root, check);
  if (wm_check_ != 0) ::XDestroyWindow(x_, wm_check_);
  wm_check_ = 0;
  if (name) {
    wm_check_ = ::XCreateSimpleWindow(x_, root, -1, -1, 1, 1, 0, 0, 0);
    // The check window's own id is the property value on both the root and the check window, and
    // the name is written on the check window only.
    auto* self = reinterpret_cast<unsigned char*>(&wm_check_);
    ::XChangeProperty(x_, wm_check_, check, XA_WINDOW, 32, PropModeReplace, self, 1);
    ::XChangeProperty(x_, wm_check_, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(name->data()), static_cast<int>(name->size()));
    ::XChangeProperty(x_, root, check, XA_WINDOW, 32, PropModeReplace, self, 1);
  }
  ::XSync(x_, False);
}

std::optional<std::string> Xvfb::text_property(::Window window, const char* name, ::Atom type) {
  ::Atom actual_type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (::XGetWindowProperty(x_, window, atom(name), 0, 4096, False, type, &actual_type, &format, &count, &after,
                           &data) != Success ||
      data == nullptr)
    return std::nullopt;
  std::string text(reinterpret_cast<char*>(data), count);
  ::XFree(data);
  return text;
}

std::vector<TopLevel> Xvfb::windows_of(pid_t pid) {
  std::vector<TopLevel> found;
  ::Window root_return, parent;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (!::XQueryTree(x_, DefaultRootWindow(x_), &root_return, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    ::Window w = children[i];
    ::XWindowAttributes attributes;
    // Only direct children of the root that are viewable count.
    if (!::XGetWindowAttributes(x_, w, &attributes) || attributes.map_state != IsViewable) continue;

    ::Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    bool ours = ::XGetWindowProperty(x_, w, atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                     &after, &data) == Success &&
                data != nullptr && items == 1 && *reinterpret_cast<unsigned long*>(data) == static_cast<unsigned long>(pid);
    if (data) ::XFree(data);
    if (!ours) continue;

    TopLevel top;
    top.id = w;
    top.width = attributes.width;
    top.height = attributes.height;
    top.title = text_property(w, "_NET_WM_NAME", atom("UTF8_STRING")).value_or("");
    ::XClassHint hint{};
    if (::XGetClassHint(x_, w, &hint)) {
      // Only the instance half of WM_CLASS is kept; both strings that Xlib allocated are freed.
      top.instance_name = hint.res_name ? hint.res_name : "";
      if (hint.res_name) ::XFree(hint.res_name);
      if (hint.res_class) ::XFree(hint.res_class);
    }
    data = nullptr;
    ::Atom motif = atom("_MOTIF_WM_HINTS");
    if (::XGetWindowProperty(x_, w, motif, 0, 5, False, motif, &type, &format, &items, &after, &data) == Success &&
        data != nullptr && items >= 3) {
      auto* hints = reinterpret_cast<long*>(data);
      constexpr long kDecorationsGiven = 1L << 1;
      // Bit 1 of the first long says the decorations field, the third long, is set; flags 2 with
      // decorations 0 reads as 0, while flags 0 leaves decorations empty.
      if (hints[0] & kDecorationsGiven) top.decorations = hints[2];
    }
    if (data) ::XFree(data);
    found.push_back(top);
  }
  if (children) ::XFree(children);
  return found;
}

void Xvfb::close(::Window window) {
  ::XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  // The WM_DELETE_WINDOW protocol message only asks; the client decides itself whether to close,
  // so callers then wait for the process to end.
  event.xclient.message_type = atom("WM_PROTOCOLS");
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
  event.xclient.data.l[1] = CurrentTime;
  ::XSendEvent(x_, window, False, NoEventMask, &event);
  ::XFlush(x_);
}

void Xvfb::screenshot(const std::string& path) {
  Process import("/usr/bin/import", {"import", "-display", display_, "-window", "root", path},
                 Env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir_}}, dir_ + "/import");
  // A nonzero exit, or no exit within 60 seconds (an empty optional also differs from 0), throws
  // with the tool's error output.
  if (import.wait(60s) != 0) throw std::runtime_error("screenshot failed: " + import.error_output());
}

}  // namespace korvane::test_support
