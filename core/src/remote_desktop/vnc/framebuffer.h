// The picture of one VNC session, in two copies. The shared one is what the
// session task cuts frames out of, behind the lock both tasks take; the
// reader decodes each update into a copy of its own, without the lock, and
// at the update's end the two trade places. So the lock is held for a swap,
// not for decoding or for a copy of the picture, and the GUI never sees half
// of an update.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "remote_desktop/dirty_rects.h"
#include "util/bytes.h"

namespace korvane::remote_desktop::vnc {

struct Framebuffer {
  // All pixels zero (red, green, blue, alpha), nothing dirty.
  Framebuffer(uint16_t width, uint16_t height);

  Bytes pixels;
  DirtyRects dirty;      // changed since the GUI last got them
  bool resized = false;  // the GUI is yet to be told the size, ahead of any frame of it
  uint16_t width = 0;
  uint16_t height = 0;
};

// The framebuffer behind the one lock both tasks take.
struct SharedFramebuffer {
  std::mutex mutex;
  Framebuffer picture;
};

// The reader's copy. After a swap it lacks what the update just handed over
// (it was the shared picture before that update); those rectangles are
// "stale" here and are brought over from the shared picture at the next
// swap, except where the next update draws over them anyway, which for a
// screen that changes as a whole is all of them. Only the reader changes the
// shared picture's pixels (by swapping, under the lock), so it may read them
// without the lock; the session task only reads them.
class BackPicture {
 public:
  // Of the shared picture's size, all zero like it.
  explicit BackPicture(SharedFramebuffer& shared);

  uint16_t width() const { return width_; }
  uint16_t height() const { return height_; }
  bool contains(Rect r) const;
  // Where a rectangle inside the picture is to be drawn, `stride()` bytes a
  // row; every pixel of it must then be drawn. The rectangle is part of the
  // update from here on.
  uint8_t* draw(Rect r);
  size_t stride() const { return size_t{width_} * 4; }
  // Moves pixels within the picture, safe when source and destination
  // overlap; ignored when either is not inside.
  void copy_rect(Rect destination, uint16_t source_x, uint16_t source_y);
  // Hands what was drawn since the last swap to the shared picture (marked
  // dirty there) and takes the shared picture back; nothing drawn, no swap.
  void publish();
  // A new screen size: both pictures start anew, all zero, the shared one
  // wholly dirty and marked resized; what was drawn and not yet handed over
  // is dropped.
  void resize(uint16_t width, uint16_t height);

 private:
  // Copies the stale rectangles from the shared picture; with `only`, just
  // those that meet it.
  void catch_up(const Rect* only = nullptr);
  // Drawing over a stale rectangle makes that part current here.
  void forget_stale(Rect drawn);

  SharedFramebuffer& shared_;
  Bytes pixels_;
  uint16_t width_ = 0;
  uint16_t height_ = 0;
  std::vector<Rect> stale_;  // never overlapping anything drawn since the last swap
  DirtyRects drawn_;
};

}  // namespace korvane::remote_desktop::vnc
