// Rectangles of a desktop picture that changed since the GUI last got them.
// Overlapping and touching rectangles merge, and a long list collapses into
// one rectangle, so a burst of small updates costs a bounded number of frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::remote_desktop {

struct Rect {
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

class DirtyRects {
 public:
  static constexpr size_t kMaxRects = 12;

  // Ignores an empty rectangle; merges the new one with every listed one it
  // overlaps or touches (edges and corners included).
  void add(Rect rect);
  // The RDP form, whose right and bottom edges are inside the rectangle.
  void add_inclusive(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom);

  bool empty() const { return rects_.empty(); }
  const std::vector<Rect>& rects() const { return rects_; }
  // Hands out the list and leaves it empty.
  std::vector<Rect> take();
  void clear() { rects_.clear(); }

 private:
  std::vector<Rect> rects_;
};

}  // namespace korvane::remote_desktop
