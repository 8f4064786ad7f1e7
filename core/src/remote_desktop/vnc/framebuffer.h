// The picture of one VNC session, shared by its reader (which applies
// decoded rectangles) and its session task (which cuts frames out of it).
#pragma once

#include <cstdint>
#include <mutex>
#include <span>

#include "remote_desktop/dirty_rects.h"
#include "util/bytes.h"

namespace korvane::remote_desktop::vnc {

struct Framebuffer {
  // All pixels zero (red, green, blue, alpha), nothing dirty.
  Framebuffer(uint16_t width, uint16_t height);

  bool contains(Rect r) const;
  // Copies a rectangle's pixels in and marks it dirty; ignored when the
  // rectangle is not inside or the bytes are too few.
  void put_rect(Rect r, std::span<const uint8_t> pixels);
  // Moves pixels within the picture, safe when source and destination
  // overlap; ignored when either is not inside.
  void copy_rect(Rect destination, uint16_t source_x, uint16_t source_y);

  Bytes pixels;
  DirtyRects dirty;
  uint16_t width = 0;
  uint16_t height = 0;
};

// The framebuffer behind the one lock both tasks take.
struct SharedFramebuffer {
  std::mutex mutex;
  Framebuffer picture;
};

}  // namespace korvane::remote_desktop::vnc
