// Recording pictures: a desktop picture from the GUI, scaled down to a
// bounded size, identified by its digest so that an unchanged picture costs
// no encoding, compressed as JPEG and sealed as a backup archive for the
// recording's public key. Every call stands alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "models.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::picture {

inline constexpr uint16_t kMaxStoredSide = 1280;
inline constexpr int kJpegQuality = 60;

// The size whose longer side is at most `limit`, keeping the aspect; no
// side drops below 1. A limit of 0 leaves the size as it is.
std::pair<uint16_t, uint16_t> fit_size(uint16_t width, uint16_t height, uint16_t limit);

// Box filter: each target pixel is the rounded average of the source pixels
// it covers. `pixels` holds width*height pixels of 4 bytes.
Bytes downscale(std::span<const uint8_t> pixels, uint16_t width, uint16_t height, uint16_t new_width,
                uint16_t new_height);

// Baseline JPEG of red, green, blue (the fourth byte is ignored).
Result<Bytes> encode_jpeg(std::span<const uint8_t> pixels, uint16_t width, uint16_t height, int quality);

// None when the scaled picture's digest equals `previous_digest` (compared
// exactly); the key is only looked at when something is sealed.
Result<std::optional<FfiDesktopRecordPicture>> record_picture(std::span<const uint8_t> pixels, uint16_t width,
                                                              uint16_t height, std::string_view job_id,
                                                              std::string_view recording_key,
                                                              std::string_view previous_digest);

}  // namespace korvane::picture
