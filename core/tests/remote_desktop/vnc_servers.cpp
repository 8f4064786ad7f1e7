/*
 * Starts real VNC servers on free loopback ports and gives tests their own X connection to the
 * served display, to draw on it, read it back and check its pointer, keys and clipboard.
 * XvncServer runs Xvnc as the display itself. X11vncServer starts Xvfb first and then x11vnc
 * attached to that display. Each constructor returns only once the server's port accepts
 * connections, so a client may connect at once. The free functions work on any Xvfb:
 * draw_test_picture paints the root window, and screen_rgba and matches_screen read it back to
 * compare with what a client received.
 */
#include "remote_desktop/vnc_servers.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "support/loopback.h"

namespace korvane::test {

namespace {

// Yields the "WxH" form both servers take, e.g. 800 and 600 give "800x600"; X11vncServer appends
// "x24" for Xvfb's depth.
std::string geometry(uint16_t width, uint16_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// Gives the server up to 60 seconds to listen; past that the constructor throws, so no object
// exists for a server that never came up.
void wait_for_port(uint16_t port, const std::string& what) {
  if (!test_support::wait_until([port] { return loopback_accepts(port); }, std::chrono::seconds(60)))
    throw std::runtime_error(what + " did not start listening");
}

}  // namespace

XvncServer::XvncServer(uint16_t width, uint16_t height, const std::string& security)
    : port_(free_loopback_port()) {
  display_ = std::make_unique<test_support::Xvfb>(test_support::XServerOptions{
      "/usr/bin/Xvnc",
      {"-geometry", geometry(width, height), "-depth", "24", "-rfbport", std::to_string(port_), "-interface",
       "127.0.0.1", "-SecurityTypes", security, "-AlwaysShared"}});
  // Blocks until Xvnc listens, so port() is usable once the constructor returns.
  wait_for_port(port_, "Xvnc");
}

// display_ is declared before port_, so the Xvfb is up before x11vnc is started against its
// display name.
X11vncServer::X11vncServer(uint16_t width, uint16_t height, const std::vector<std::string>& args)
    : display_(test_support::XServerOptions{"/usr/bin/Xvfb", {"-screen", "0", geometry(width, height) + "x24"}}),
      port_(free_loopback_port()) {
  std::vector<std::string> argv{"x11vnc", "-display", display_.display(), "-rfbport", std::to_string(port_),
                                "-listen", "127.0.0.1", "-forever", "-shared", "-noxdamage", "-nopw", "-q",
                                // The picture only: no pointer painted into it.
                                "-nocursor"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The server runs with PATH limited to the system directories and HOME inside the display's
  // directory.
  server_.emplace("/usr/bin/x11vnc", argv, test_support::Env{{"PATH", "/usr/bin:/bin"}, {"HOME", display_.dir()}},
                  display_.dir() + "/x11vnc");
  wait_for_port(port_, "x11vnc");
}

// Stops x11vnc while its Xvfb is still alive; the optional is always engaged here, because a
// constructor that throws never reaches the destructor.
X11vncServer::~X11vncServer() { server_->stop(); }

std::vector<uint8_t> screen_rgba(test_support::Xvfb& display, int& width, int& height) {
  ::Display* x = display.connection();
  ::Window root = DefaultRootWindow(x);
  ::XWindowAttributes attributes;
  ::XGetWindowAttributes(x, root, &attributes);
  // The sizes are passed back through the references, so callers learn the screen size along with
  // the pixels.
  width = attributes.width;
  height = attributes.height;
  ::XImage* image = ::XGetImage(x, root, 0, 0, width, height, AllPlanes, ZPixmap);
  if (image == nullptr) throw std::runtime_error("XGetImage failed");
  std::vector<uint8_t> rgba(size_t(width) * height * 4);
  for (int y = 0; y < height; ++y)
    for (int xx = 0; xx < width; ++xx) {
      unsigned long pixel = XGetPixel(image, xx, y);
      uint8_t* p = rgba.data() + (size_t(y) * width + xx) * 4;
      // The shifts place red in bits 16–23 and green in 8–15, the layout draw_test_picture writes.
      // Alpha is always opaque.
      p[0] = static_cast<uint8_t>((pixel & image->red_mask) >> 16);
      p[1] = static_cast<uint8_t>((pixel & image->green_mask) >> 8);
      p[2] = static_cast<uint8_t>(pixel & image->blue_mask);
      p[3] = 255;
    }
  // XDestroyImage also frees the pixel buffer Xlib allocated for the image.
  XDestroyImage(image);
  return rgba;
}

void draw_test_picture(test_support::Xvfb& display, unsigned seed) {
  ::Display* x = display.connection();
  ::Window root = DefaultRootWindow(x);
  ::XWindowAttributes attributes;
  ::XGetWindowAttributes(x, root, &attributes);
  const int width = attributes.width, height = attributes.height;
  ::Visual* visual = DefaultVisual(x, DefaultScreen(x));
  // Four bytes per pixel matches the 32-bit pad passed to XCreateImage. XDestroyImage frees this
  // buffer later with the image.
  char* data = static_cast<char*>(std::malloc(size_t(width) * height * 4));
  ::XImage* image = ::XCreateImage(x, visual, 24, ZPixmap, 0, data, width, height, 32, 0);
  // Mixes the seed into the noise generator's starting state, so each seed gives different noise
  // rows.
  unsigned noise = seed * 2654435761u + 1;
  for (int y = 0; y < height; ++y)
    for (int xx = 0; xx < width; ++xx) {
      unsigned long r, g, b;
      // The screen is split into thirds by row; with a height of 600, rows 0–199 are bands,
      // 200–399 gradients, and the rest noise.
      if (y < height / 3) {  // flat bands: solid and palette tiles
        // Columns 37 pixels wide cycle red through 0, 80, 160 and 240, shifted by the seed; e.g.
        // xx=100 with seed 1 gives (2+1)%4=3, so red is 240.
        r = ((xx / 37 + seed) % 4) * 80;
        g = ((y / 23) % 3) * 120;
        b = 200;
      } else if (y < 2 * height / 3) {  // gradients
        r = (xx + seed * 7) & 255;
        g = (y * 3) & 255;
        b = (xx ^ y) & 255;
      } else {  // noise: raw tiles
        // The state carries from pixel to pixel in row order, so every noise pixel differs from
        // its neighbours.
        noise = noise * 1103515245u + 12345u;
        r = (noise >> 16) & 255;
        g = (noise >> 8) & 255;
        b = noise & 255;
      }
      XPutPixel(image, xx, y, (r << 16) | (g << 8) | b);
    }
  ::GC gc = ::XCreateGC(x, root, 0, nullptr);
  ::XPutImage(x, root, gc, image, 0, 0, 0, 0, width, height);
  ::XFreeGC(x, gc);
  // XSync then waits until the server has applied the image, so a VNC client sees the new picture
  // from then on.
  XDestroyImage(image);
  ::XSync(x, False);
}

bool matches_screen(const DesktopView& view, test_support::Xvfb& display) {
  int width = 0, height = 0;
  auto screen = screen_rgba(display, width, height);
  // Equal only when the sizes match and every byte matches, so the view's pixels must be RGBA rows
  // in this same order.
  return view.width == width && view.height == height && std::ranges::equal(view.pixels, screen);
}

std::string clipboard_of(test_support::Xvfb& display) {
  test_support::Process xclip("/usr/bin/xclip", {"xclip", "-selection", "clipboard", "-o"},
                              test_support::Env{{"DISPLAY", display.display()}}, display.dir() + "/xclip-out");
  xclip.wait(std::chrono::seconds(20));
  // Reads the text xclip printed, from the output file the Process wrote under the prefix given
  // above.
  return test_support::read_file(display.dir() + "/xclip-out.out");
}

bool pointer_is_at(test_support::Xvfb& display, int x, int y) {
  ::Display* connection = display.connection();
  ::Window root, child;
  int rx, ry, wx, wy;
  unsigned mask;
  ::XQueryPointer(connection, DefaultRootWindow(connection), &root, &child, &rx, &ry, &wx, &wy, &mask);
  // Only root-window coordinates are compared; the child window and the button mask are ignored.
  return rx == x && ry == y;
}

bool key_is_down(test_support::Xvfb& display, unsigned long keysym) {
  ::Display* connection = display.connection();
  const ::KeyCode keycode = ::XKeysymToKeycode(connection, keysym);
  char keys[32];
  ::XQueryKeymap(connection, keys);
  // The keymap holds one bit per keycode in 32 bytes; e.g. keycode 38 is bit 6 of byte 4.
  return (keys[keycode / 8] >> (keycode % 8)) & 1;
}

}  // namespace korvane::test
