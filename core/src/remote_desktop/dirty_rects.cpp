/*
 * Keeps a short list of changed rectangles: add repeatedly merges a new rectangle with any listed
 * one it overlaps or touches, appends the result, and collapses the list into its bounding box
 * once it grows past kMaxRects; take hands the list to the caller and empties it.
 */
#include "remote_desktop/dirty_rects.h"

#include <algorithm>
#include <utility>

namespace korvane::remote_desktop {

namespace {

// Right and bottom edges as 32-bit values, so nothing wraps at 65535.
uint32_t right(const Rect& r) { return uint32_t{r.x} + r.width; }
uint32_t bottom(const Rect& r) { return uint32_t{r.y} + r.height; }

bool overlaps_or_touches(const Rect& a, const Rect& b) {
  // Touching counts as overlap: a rectangle at x 0 with width 10 and one at x 10 give right(a) =
  // 10 >= 10, so they merge.
  return a.x <= right(b) && b.x <= right(a) && a.y <= bottom(b) && b.y <= bottom(a);
}

Rect union_of(const Rect& a, const Rect& b) {
  uint16_t x = std::min(a.x, b.x);
  uint16_t y = std::min(a.y, b.y);
  return Rect{x, y, static_cast<uint16_t>(std::max(right(a), right(b)) - x),
              static_cast<uint16_t>(std::max(bottom(a), bottom(b)) - y)};
}

}  // namespace

void DirtyRects::add(Rect rect) {
  if (rect.width == 0 || rect.height == 0) return;
  // A grown rectangle may reach others it did not touch before.
  for (bool merged = true; merged;) {
    merged = false;
    for (auto it = rects_.begin(); it != rects_.end();) {
      if (overlaps_or_touches(*it, rect)) {
        rect = union_of(*it, rect);
        it = rects_.erase(it);
        merged = true;
      } else {
        ++it;
      }
    }
  }
  // At this point no listed rectangle overlaps or touches `rect`.
  rects_.push_back(rect);
  // Bounding everything keeps the list at one rectangle after a burst, at the cost of covering
  // unchanged area.
  if (rects_.size() > kMaxRects) {
    Rect all = rects_.front();
    for (const Rect& r : rects_) all = union_of(all, r);
    rects_.assign(1, all);
  }
}

void DirtyRects::add_inclusive(uint16_t left, uint16_t top, uint16_t right_edge, uint16_t bottom_edge) {
  auto extent = [](uint16_t low, uint16_t high) -> uint16_t {
    // Reversed edges still mark one pixel rather than nothing.
    if (high < low) return 1;
    auto n = static_cast<uint16_t>(high - low + 1);
    return n == 0 ? 65535 : n;  // 0..65535 wraps to 0
  };
  add(Rect{left, top, extent(left, right_edge), extent(top, bottom_edge)});
}

// Leaves rects_ empty for the next round of updates.
std::vector<Rect> DirtyRects::take() { return std::exchange(rects_, {}); }

}  // namespace korvane::remote_desktop
