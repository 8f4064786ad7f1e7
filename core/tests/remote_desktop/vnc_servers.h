// Real VNC servers for the tests and benchmarks, on loopback ports of their
// own: TigerVNC's Xvnc (an X server with the VNC server built in) and x11vnc
// serving an Xvfb display. Each comes with the test's own X connection to
// the served display, to draw on it, read it back and watch its input.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "remote_desktop/desktop_client.h"
#include "xvfb.h"

namespace korvane::test {

class XvncServer {
 public:
  // `security`: Xvnc's SecurityTypes value.
  XvncServer(uint16_t width, uint16_t height, const std::string& security = "None");
  uint16_t port() const { return port_; }
  test_support::Xvfb& display() { return *display_; }

 private:
  uint16_t port_;
  std::unique_ptr<test_support::Xvfb> display_;
};

class X11vncServer {
 public:
  // `args`: further x11vnc options, e.g. {"-rfbversion", "3.3"} or {"-passwd", "secret"}.
  X11vncServer(uint16_t width, uint16_t height, const std::vector<std::string>& args = {});
  ~X11vncServer();
  uint16_t port() const { return port_; }
  test_support::Xvfb& display() { return display_; }

 private:
  test_support::Xvfb display_;
  uint16_t port_;
  std::optional<test_support::Process> server_;
};

// The root window as red, green, blue, alpha rows.
std::vector<uint8_t> screen_rgba(test_support::Xvfb& display, int& width, int& height);
// Draws a picture with flat areas, gradients and noise on the root window,
// different for each `seed`.
void draw_test_picture(test_support::Xvfb& display, unsigned seed);

// Whether the view shows exactly what the display shows.
bool matches_screen(const DesktopView& view, test_support::Xvfb& display);
// The display's clipboard text, read with xclip.
std::string clipboard_of(test_support::Xvfb& display);
// Whether the display's pointer is at (x, y).
bool pointer_is_at(test_support::Xvfb& display, int x, int y);
// Whether the key of that keysym is held on the display.
bool key_is_down(test_support::Xvfb& display, unsigned long keysym);

}  // namespace korvane::test
