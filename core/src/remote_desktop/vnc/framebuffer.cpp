#include "remote_desktop/vnc/framebuffer.h"

#include <cstring>

namespace korvane::remote_desktop::vnc {

Framebuffer::Framebuffer(uint16_t w, uint16_t h) : pixels(size_t{w} * h * 4), width(w), height(h) {}

bool Framebuffer::contains(Rect r) const {
  return uint32_t{r.x} + r.width <= width && uint32_t{r.y} + r.height <= height;
}

void Framebuffer::put_rect(Rect r, std::span<const uint8_t> source) {
  const size_t row_bytes = size_t{r.width} * 4;
  if (!contains(r) || source.size() < row_bytes * r.height) return;
  if (r.width == 0 || r.height == 0) return;
  const size_t stride = size_t{width} * 4;
  for (size_t row = 0; row < r.height; ++row)
    std::memcpy(pixels.data() + (r.y + row) * stride + size_t{r.x} * 4, source.data() + row * row_bytes, row_bytes);
  dirty.add(r);
}

void Framebuffer::copy_rect(Rect d, uint16_t sx, uint16_t sy) {
  if (!contains(d) || !contains(Rect{sx, sy, d.width, d.height})) return;
  if (d.width == 0 || d.height == 0) return;
  const size_t stride = size_t{width} * 4, row_bytes = size_t{d.width} * 4;
  auto move_row = [&](size_t row) {
    std::memmove(pixels.data() + (d.y + row) * stride + size_t{d.x} * 4,
                 pixels.data() + (sy + row) * stride + size_t{sx} * 4, row_bytes);
  };
  // Bottom-up when the source lies above, so no source row is overwritten
  // before it is read; memmove handles overlap within a row.
  if (sy < d.y) {
    for (size_t row = d.height; row-- > 0;) move_row(row);
  } else {
    for (size_t row = 0; row < d.height; ++row) move_row(row);
  }
  dirty.add(d);
}

}  // namespace korvane::remote_desktop::vnc
