#include "remote_desktop/vnc/zrle.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace korvane::remote_desktop::vnc {

namespace {

constexpr const char* kTruncated = "[protocol] truncated ZRLE data from the VNC server";
constexpr const char* kTooLarge = "[protocol] ZRLE rectangle too large";
constexpr int kTile = 64;

// Reads the decompressed data; every read checks what is left.
struct Source {
  const uint8_t* p;
  const uint8_t* end;
  bool has(size_t n) const { return static_cast<size_t>(end - p) >= n; }
  // A CPIXEL: red, green, blue, made opaque.
  uint32_t cpixel() {
    uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | 0xFF000000u;
    p += 3;
    return v;
  }
  // 1 plus every byte up to and including the first that is not 255.
  bool run(size_t& length) {
    length = 1;
    for (;;) {
      if (!has(1)) return false;
      uint8_t b = *p++;
      length += b;
      if (b != 255) return true;
    }
  }
};

// Pixels of one tile inside the rectangle, filled in tile order. The loops
// that write pixels keep their pointers and bounds in locals: a store through
// a byte pointer may alias anything, so members and references would be
// read again from memory for every pixel.
struct Tile {
  uint8_t* origin;  // the tile's first pixel
  size_t stride;    // bytes a row of the picture it is drawn into
  int width;
  int height;
  uint8_t* row_start(int row) const { return origin + size_t(row) * stride; }
  void fill(uint32_t pixel) const {
    const int w = width;
    for (int row = 0; row < height; ++row) {
      uint8_t* p = row_start(row);
      for (int col = 0; col < w; ++col, p += 4) std::memcpy(p, &pixel, 4);
    }
  }
};

Result<void> read_palette(Source& in, int size, std::array<uint32_t, 128>& palette) {
  if (!in.has(size_t(size) * 3)) return Err{kTruncated};
  for (int i = 0; i < size; ++i) palette[i] = in.cpixel();
  return {};
}

Result<void> decode_tile(Source& in, const Tile& tile) {
  if (!in.has(1)) return Err{kTruncated};
  const uint8_t kind = *in.p++;
  const int count = tile.width * tile.height;
  std::array<uint32_t, 128> palette;
  if (kind == 0) {
    if (!in.has(size_t(count) * 3)) return Err{kTruncated};
    const uint8_t* src = in.p;
    const int w = tile.width;
    for (int row = 0; row < tile.height; ++row) {
      uint8_t* dst = tile.row_start(row);
      for (int col = 0; col < w; ++col, src += 3, dst += 4) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
        dst[3] = 255;
      }
    }
    in.p = src;
    return {};
  }
  if (kind == 1) {
    if (!in.has(3)) return Err{kTruncated};
    tile.fill(in.cpixel());
    return {};
  }
  if (kind <= 16) {
    if (auto read = read_palette(in, kind, palette); !read) return read;
    const int bits = kind == 2 ? 1 : kind <= 4 ? 2 : 4;
    const size_t row_bytes = (size_t(tile.width) * bits + 7) / 8;
    if (!in.has(row_bytes * tile.height)) return Err{kTruncated};
    const unsigned mask = (1u << bits) - 1;
    const int w = tile.width;
    for (int row = 0; row < tile.height; ++row) {
      const uint8_t* bytes = in.p + row * row_bytes;
      uint8_t* dst = tile.row_start(row);
      for (int col = 0; col < w; ++col, dst += 4) {
        const size_t bit = size_t(col) * bits;
        const unsigned index = (bytes[bit / 8] >> (8 - bits - bit % 8)) & mask;
        if (index >= kind) return Err{kTruncated};
        std::memcpy(dst, &palette[index], 4);
      }
    }
    in.p += row_bytes * tile.height;
    return {};
  }
  if (kind == 128 || kind >= 130) {
    const int size = kind == 128 ? 0 : kind - 128;
    if (size > 0) {
      if (auto read = read_palette(in, size, palette); !read) return read;
    }
    const int w = tile.width, h = tile.height;
    int col = 0, row = 0;
    uint8_t* dst = tile.origin;
    for (int filled = 0; filled < count;) {
      uint32_t pixel;
      size_t length = 1;
      if (size == 0) {
        if (!in.has(3)) return Err{kTruncated};
        pixel = in.cpixel();
        if (!in.run(length)) return Err{kTruncated};
      } else {
        if (!in.has(1)) return Err{kTruncated};
        const uint8_t index = *in.p++;
        if ((index & 127) >= size) return Err{kTruncated};
        pixel = palette[index & 127];
        if ((index & 128) && !in.run(length)) return Err{kTruncated};
      }
      const int n = static_cast<int>(std::min<size_t>(length, size_t(count - filled)));
      for (int k = 0; k < n; ++k) {
        std::memcpy(dst, &pixel, 4);
        dst += 4;
        if (++col == w) {
          col = 0;
          if (++row < h) dst = tile.row_start(row);
        }
      }
      filled += n;
    }
    return {};
  }
  return Err{fmt::format("[protocol] unknown ZRLE tile type {}", kind)};
}

}  // namespace

size_t zrle_max_len(uint16_t width, uint16_t height) {
  const size_t tiles = ((size_t{width} + 63) / 64) * ((size_t{height} + 63) / 64);
  return tiles * 382 + size_t{width} * height * 4;
}

Inflater::Inflater() {
  ready_ = inflateInit(&z_) == Z_OK;
  // zlib compares the Adler-32 of the output only where the stream ends,
  // and a ZRLE stream lasts as long as the session: summing every byte
  // out, a tenth of the inflating time, would buy no check.
  if (ready_) inflateValidate(&z_, 0);
}

Inflater::~Inflater() {
  if (ready_) inflateEnd(&z_);
}

void Inflater::begin(size_t limit) {
  used_ = 0;
  limit_ = limit;
  // One byte past the limit shows that the output would be too large.
  out_.reserve(limit + 1);
}

Result<void> Inflater::feed(std::span<const uint8_t> compressed) {
  if (!ready_) return Err{"[protocol] corrupt ZRLE data from the VNC server"};
  z_.next_in = const_cast<Bytef*>(compressed.data());
  z_.avail_in = static_cast<uInt>(compressed.size());
  for (;;) {
    const size_t room = std::min<size_t>(limit_ + 1 - used_, std::numeric_limits<uInt>::max());
    if (room == 0) return Err{kTooLarge};
    z_.next_out = out_.data() + used_;
    z_.avail_out = static_cast<uInt>(room);
    const uInt consumed_before = z_.avail_in;
    const int status = inflate(&z_, Z_SYNC_FLUSH);
    const size_t produced = room - z_.avail_out;
    used_ += produced;
    if (used_ > limit_) return Err{kTooLarge};
    if (status == Z_STREAM_END) return {};
    if (status == Z_BUF_ERROR && produced == 0 && consumed_before == z_.avail_in) return {};
    if (status != Z_OK && status != Z_BUF_ERROR) return Err{"[protocol] corrupt ZRLE data from the VNC server"};
    if (z_.avail_in == 0 && z_.avail_out != 0) return {};
  }
}

Result<void> decode_zrle_tiles(std::span<const uint8_t> data, uint16_t width, uint16_t height, uint8_t* origin,
                               size_t stride) {
  Source in{data.data(), data.data() + data.size()};
  for (int ty = 0; ty < height; ty += kTile) {
    for (int tx = 0; tx < width; tx += kTile) {
      Tile tile{origin + ty * stride + size_t(tx) * 4, stride, std::min(kTile, width - tx), std::min(kTile, height - ty)};
      if (auto decoded = decode_tile(in, tile); !decoded) return decoded;
    }
  }
  return {};
}

}  // namespace korvane::remote_desktop::vnc
