/*
 * Turns RGBX desktop pictures into archived JPEG record pictures. record_picture shrinks a picture
 * whose longer side exceeds kMaxStoredSide, using fit_size and a box-filter downscale. It sets
 * every fourth byte to 255, hashes the bytes with SHA-256 and returns nothing when the hex digest
 * matches the previous one. Otherwise it encodes the picture with libjpeg-turbo and wraps it with
 * backup::write_archive under the job id and recording key.
 */
#include "remote_desktop/picture.h"

#include <openssl/sha.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "backup/archive.h"
#include "text_helpers.h"

namespace korvane::picture {

namespace {

uint16_t scaled_side(uint16_t side, double scale, uint16_t limit) {
  // The result is rounded and then held between 1 and the limit, so no side becomes 0.
  const double scaled = std::clamp(std::round(side * scale), 0.0, 65535.0);
  return std::clamp(static_cast<uint16_t>(scaled), uint16_t{1}, limit);
}

bool holds_picture(std::span<const uint8_t> pixels, uint16_t width, uint16_t height) {
  // Four bytes per pixel; the 64-bit product cannot overflow for 16-bit sides.
  return width != 0 && height != 0 && pixels.size() >= uint64_t{width} * height * 4;
}

struct TjDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};

}  // namespace

std::pair<uint16_t, uint16_t> fit_size(uint16_t width, uint16_t height, uint16_t limit) {
  const uint16_t longer = std::max(width, height);
  // A limit of 0 means no limit. For 1920 by 1080 with limit 1280, the scale is 2/3, which gives
  // 1280 by 720.
  if (limit == 0 || longer <= limit) return {width, height};
  const double scale = static_cast<double>(limit) / longer;
  return {scaled_side(width, scale, limit), scaled_side(height, scale, limit)};
}

Bytes downscale(std::span<const uint8_t> pixels, uint16_t width, uint16_t height, uint16_t new_width,
                uint16_t new_height) {
  const uint64_t w = width, h = height;
  // A target side of 0 is treated as 1.
  const uint64_t nw = std::max<uint16_t>(new_width, 1), nh = std::max<uint16_t>(new_height, 1);
  // The same size copies only the w * h * 4 picture bytes, so pixels must hold at least that many.
  if (nw == w && nh == h) return Bytes(pixels.first(w * h * 4));
  Bytes out(nw * nh * 4);
  uint8_t* target = out.data();
  for (uint64_t j = 0; j < nh; ++j) {
    // Each output pixel averages the source block [x0, x1) by [y0, y1). For w = 5 and nw = 2, the
    // blocks are x 0 to 2 and x 2 to 5; the max with x0 + 1 keeps each block at least one pixel
    // wide.
    const uint64_t y0 = j * h / nh;
    const uint64_t y1 = std::min(std::max((j + 1) * h / nh, y0 + 1), h);
    for (uint64_t i = 0; i < nw; ++i) {
      const uint64_t x0 = i * w / nw;
      const uint64_t x1 = std::min(std::max((i + 1) * w / nw, x0 + 1), w);
      uint64_t sum[4] = {0, 0, 0, 0};
      for (uint64_t y = y0; y < y1; ++y) {
        const uint8_t* p = pixels.data() + (y * w + x0) * 4;
        for (uint64_t x = x0; x < x1; ++x, p += 4) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
          sum[3] += p[3];
        }
      }
      const uint64_t count = (x1 - x0) * (y1 - y0);
      // Adding count / 2 rounds the average to the nearest value instead of truncating it.
      for (int c = 0; c < 4; ++c) *target++ = static_cast<uint8_t>((sum[c] + count / 2) / count);
    }
  }
  return out;
}

Result<Bytes> encode_jpeg(std::span<const uint8_t> pixels, uint16_t width, uint16_t height, int quality) {
  if (!holds_picture(pixels, width, height)) return Err{"no picture to encode"};
  quality = std::clamp(quality, 1, 100);
  std::unique_ptr<void, TjDeleter> encoder(tjInitCompress());
  if (!encoder) return Err{std::string("jpeg: ") + tjGetErrorStr2(nullptr)};
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // The pitch is width * 4, and with TJPF_RGBX the fourth byte is ignored; chroma is subsampled
  // 4:2:0.
  if (tjCompress2(encoder.get(), pixels.data(), width, width * 4, height, TJPF_RGBX, &jpeg, &size, TJSAMP_420,
                  quality, 0) != 0) {
    std::string error = std::string("jpeg: ") + tjGetErrorStr2(encoder.get());
    // The output buffer is freed on failure as well, after the error text is taken.
    tjFree(jpeg);
    return Err{std::move(error)};
  }
  Bytes out(jpeg, size);
  tjFree(jpeg);
  return out;
}

Result<std::optional<FfiDesktopRecordPicture>> record_picture(std::span<const uint8_t> pixels, uint16_t width,
                                                              uint16_t height, std::string_view job_id,
                                                              std::string_view recording_key,
                                                              std::string_view previous_digest) {
  if (!holds_picture(pixels, width, height)) return Err{"no picture to record"};
  const auto [new_width, new_height] = fit_size(width, height, kMaxStoredSide);
  // An unscaled picture keeps any bytes the GUI sent beyond its last row:
  // they are part of what the digest has always covered.
  Bytes picture = (new_width == width && new_height == height)
                      ? Bytes(pixels)
                      : downscale(pixels, width, height, new_width, new_height);
  // Sets every fourth byte, including any trailing bytes, to 255, so the fourth channel is the
  // same in every picture the digest covers.
  for (size_t i = 3; i < picture.size(); i += 4) picture[i] = 255;

  uint8_t hash[SHA256_DIGEST_LENGTH];
  SHA256(picture.data(), picture.size(), hash);
  std::string digest = to_hex_lower(hash);
  // An unchanged picture returns an empty optional, so nothing is encoded or archived.
  if (digest == previous_digest) return std::optional<FfiDesktopRecordPicture>{};

  // The picture is encoded at the fitted size, not at the size the GUI sent.
  auto jpeg = encode_jpeg(picture.span(), new_width, new_height, kJpegQuality);
  if (!jpeg) return Err{std::move(jpeg.error())};
  auto archive = backup::write_archive(job_id, recording_key, jpeg->span());
  if (!archive) return Err{std::move(archive.error())};
  FfiDesktopRecordPicture result;
  result.archive = std::move(*archive);
  result.width = new_width;
  result.height = new_height;
  result.digest = std::move(digest);
  return std::optional<FfiDesktopRecordPicture>(std::move(result));
}

}  // namespace korvane::picture
