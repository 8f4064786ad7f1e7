// The GUI's side of a remote desktop, through the real exports: connect with
// a config, follow the frame stream into a picture of its own, and send input.
#pragma once

#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_gui.h"

namespace korvane::test {

// The view's picture is a mapping of its own, as a GUI keeps its pictures
// outside malloc's heaps: taken from one, this stand-in GUI's own picture
// would stay there once freed, and the memory benchmarks would count it as
// the library's. (The programs that load the shipped library use this view
// too, so it cannot take the library's own blocks.)
template <class T>
struct PictureAllocator {
  using value_type = T;
  PictureAllocator() = default;
  template <class U>
  PictureAllocator(const PictureAllocator<U>& /*other*/) {}
  T* allocate(size_t n) {
    void* block = ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t n) { ::munmap(block, n * sizeof(T)); }
  template <class U>
  bool operator==(const PictureAllocator<U>& /*other*/) const {
    return true;
  }
};

struct DesktopConfig {
  std::string protocol = "vnc";
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string username{};
  std::string password{};
  std::string domain{};
  uint16_t width = 0;
  uint16_t height = 0;
  std::optional<std::string> gateway_url{};
  std::optional<std::string> gateway_token{};
  std::optional<std::string> connector_id{};
  std::optional<std::string> trusted_fingerprint{};
};

// The connect's reply: kind 0 with the session id, or 1 with the error text.
Reply connect_desktop(const DesktopConfig& config);

// The session calls, each the GUI's call's reply.
Reply disconnect_desktop(const std::string& id);
Reply desktop_status(const std::string& id);
// The new session's id; a failed connect fails the test (and gives "").
std::string connected_id(const DesktopConfig& config);

// A frame stream of one session, applied to a picture as the GUI would.
class DesktopView {
 public:
  explicit DesktopView(const std::string& session_id);
  ~DesktopView();
  DesktopView(const DesktopView&) = delete;
  DesktopView& operator=(const DesktopView&) = delete;

  const Reply& reply() const { return reply_; }
  // Takes what arrived until `done` holds or `timeout` passes; returns `done`'s last answer.
  bool until(const std::function<bool(const DesktopView&)>& done,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));

  int width = 0;
  int height = 0;
  std::vector<uint8_t, PictureAllocator<uint8_t>> pixels;  // RGBA
  std::vector<std::string> clipboard;
  std::optional<std::string> closed;  // the Closed event's reason
  bool stream_ended = false;
  size_t frames = 0;   // picture rectangles received
  size_t misfits = 0;  // of them, those reaching outside the size last told
  size_t resizes = 0;
  // While `hold` is set, every frame applied is kept here too, its pixels
  // unreleased, as by a GUI busy elsewhere; clearing it releases them.
  bool hold = false;
  // While `own_images` is set, every frame is also copied into a new block
  // of its own, taken with malloc and freed, as by a GUI that turns each
  // frame into an image of its own.
  bool own_images = false;
  std::vector<Value> held;

 private:
  void apply(const Value& frame);
  DartPort port_;
  Reply reply_;
};

}  // namespace korvane::test
