// Recording pictures of a remote desktop for the GUI.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "models.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::api {

// None when the picture equals the one of `previous_digest`.
Result<std::optional<FfiDesktopRecordPicture>> remote_desktop_record_picture(Bytes pixels, uint16_t width,
                                                                             uint16_t height, std::string job_id,
                                                                             std::string recording_key,
                                                                             std::string previous_digest);

}  // namespace korvane::api
