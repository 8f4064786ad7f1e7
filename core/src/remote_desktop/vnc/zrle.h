// ZRLE, RFB's zlib-compressed encoding: one zlib stream for the whole
// session, carrying 64x64 tiles of raw, solid, palette or run-length pixels.
// Sizes are checked before anything large is allocated: a hostile server can
// make the client spend at most one rectangle's worth of memory.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <span>

#include "util/bytes.h"
#include "util/result.h"

namespace korvane::remote_desktop::vnc {

// The most decompressed bytes a width x height rectangle can take.
size_t zrle_max_len(uint16_t width, uint16_t height);

// The session's inflate stream. Output collects in a buffer kept between
// rectangles, so a steady stream of updates allocates nothing; it has room
// for a rectangle's whole output, so that zlib is called once a piece of
// input rather than once a slice of output (each call copies up to its
// 32 KiB window of what it wrote).
class Inflater {
 public:
  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Starts a rectangle whose output may take at most `limit` bytes.
  void begin(size_t limit);
  // Inflates the next piece of the rectangle's compressed data.
  Result<void> feed(std::span<const uint8_t> compressed);
  std::span<const uint8_t> output() const { return {out_.data(), used_}; }

 private:
  z_stream z_{};
  bool ready_ = false;
  // Room reserved, never sized or cleared: every byte read back was written
  // by inflate first, and pages never written take no memory.
  Bytes out_;
  size_t used_ = 0;
  size_t limit_ = 0;
};

// Decodes the tiles of a width x height rectangle into pixels of 4 bytes
// whose top left one is at `origin`, with `stride` bytes a row: the
// rectangle's place in a picture, or a buffer of its own.
Result<void> decode_zrle_tiles(std::span<const uint8_t> data, uint16_t width, uint16_t height, uint8_t* origin,
                               size_t stride);

}  // namespace korvane::remote_desktop::vnc
