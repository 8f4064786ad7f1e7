#include "remote_desktop/vnc/framebuffer.h"

#include <algorithm>
#include <cstring>

namespace korvane::remote_desktop::vnc {

namespace {

// Past this many pieces the stale rectangles are brought over at once
// rather than cut up further.
constexpr size_t kMaxStale = 32;

bool meet(Rect a, Rect b) {
  return uint32_t{a.x} < uint32_t{b.x} + b.width && uint32_t{b.x} < uint32_t{a.x} + a.width &&
         uint32_t{a.y} < uint32_t{b.y} + b.height && uint32_t{b.y} < uint32_t{a.y} + a.height;
}

}  // namespace

Framebuffer::Framebuffer(uint16_t w, uint16_t h) : pixels(size_t{w} * h * 4), width(w), height(h) {}

BackPicture::BackPicture(SharedFramebuffer& shared) : shared_(shared) {
  std::lock_guard lock(shared.mutex);
  pixels_ = shared.picture.pixels;
  width_ = shared.picture.width;
  height_ = shared.picture.height;
}

bool BackPicture::contains(Rect r) const {
  return uint32_t{r.x} + r.width <= width_ && uint32_t{r.y} + r.height <= height_;
}

uint8_t* BackPicture::draw(Rect r) {
  if (!contains(r) || pixels_.empty()) return nullptr;
  forget_stale(r);
  drawn_.add(r);
  return pixels_.data() + size_t{r.y} * stride() + size_t{r.x} * 4;
}

void BackPicture::copy_rect(Rect d, uint16_t sx, uint16_t sy) {
  const Rect source{sx, sy, d.width, d.height};
  if (!contains(d) || !contains(source)) return;
  if (d.width == 0 || d.height == 0) return;
  catch_up(&source);
  forget_stale(d);
  drawn_.add(d);
  const size_t row_bytes = size_t{d.width} * 4;
  auto move_row = [&](size_t row) {
    std::memmove(pixels_.data() + (d.y + row) * stride() + size_t{d.x} * 4,
                 pixels_.data() + (sy + row) * stride() + size_t{sx} * 4, row_bytes);
  };
  // Bottom-up when the source lies above, so no source row is overwritten
  // before it is read; memmove handles overlap within a row.
  if (sy < d.y) {
    for (size_t row = d.height; row-- > 0;) move_row(row);
  } else {
    for (size_t row = 0; row < d.height; ++row) move_row(row);
  }
}

void BackPicture::publish() {
  if (drawn_.empty()) return;
  catch_up();
  std::vector<Rect> handed = drawn_.take();
  {
    std::lock_guard lock(shared_.mutex);
    std::swap(shared_.picture.pixels, pixels_);
    for (Rect r : handed) shared_.picture.dirty.add(r);
  }
  // What was the shared picture lacks exactly what was just handed over.
  stale_ = std::move(handed);
}

void BackPicture::resize(uint16_t width, uint16_t height) {
  {
    std::lock_guard lock(shared_.mutex);
    shared_.picture = Framebuffer(width, height);
    shared_.picture.dirty.add(Rect{0, 0, width, height});
    shared_.picture.resized = true;
  }
  pixels_ = Bytes(size_t{width} * height * 4);
  width_ = width;
  height_ = height;
  stale_.clear();
  drawn_.clear();
}

void BackPicture::catch_up(const Rect* only) {
  // The shared picture holds the current pixels of every stale rectangle:
  // nothing drawn since the last swap overlaps one.
  const uint8_t* from = shared_.picture.pixels.data();
  std::erase_if(stale_, [&](Rect s) {
    if (only && !meet(s, *only)) return false;
    for (size_t row = 0; row < s.height; ++row) {
      const size_t at = (s.y + row) * stride() + size_t{s.x} * 4;
      std::memcpy(pixels_.data() + at, from + at, size_t{s.width} * 4);
    }
    return true;
  });
}

void BackPicture::forget_stale(Rect d) {
  if (stale_.empty() || d.width == 0 || d.height == 0) return;
  const uint32_t dx1 = uint32_t{d.x} + d.width, dy1 = uint32_t{d.y} + d.height;
  std::vector<Rect> kept;
  for (Rect s : stale_) {
    if (!meet(s, d)) {
      kept.push_back(s);
      continue;
    }
    // What is left of s: the bands above and below d, then left and right
    // of d between them.
    const uint32_t sx1 = uint32_t{s.x} + s.width, sy1 = uint32_t{s.y} + s.height;
    const auto top = static_cast<uint16_t>(std::max(s.y, d.y));
    const auto bottom = static_cast<uint16_t>(std::min(sy1, dy1));
    const auto height = static_cast<uint16_t>(bottom - top);
    if (s.y < d.y) kept.push_back({s.x, s.y, s.width, static_cast<uint16_t>(d.y - s.y)});
    if (dy1 < sy1) kept.push_back({s.x, static_cast<uint16_t>(dy1), s.width, static_cast<uint16_t>(sy1 - dy1)});
    if (s.x < d.x) kept.push_back({s.x, top, static_cast<uint16_t>(d.x - s.x), height});
    if (dx1 < sx1) kept.push_back({static_cast<uint16_t>(dx1), top, static_cast<uint16_t>(sx1 - dx1), height});
  }
  stale_ = std::move(kept);
  if (stale_.size() > kMaxStale) catch_up();
}

}  // namespace korvane::remote_desktop::vnc
