/*
 * Passes the pixel buffer to the picture recorder as a span over the caller's bytes, along with
 * its size, job, key and previous digest, and returns the recorder's result unchanged.
 */
#include "api/picture_api.h"

#include "remote_desktop/picture.h"

namespace korvane::api {

Result<std::optional<FfiDesktopRecordPicture>> remote_desktop_record_picture(Bytes pixels, uint16_t width,
                                                                             uint16_t height, std::string job_id,
                                                                             std::string recording_key,
                                                                             std::string previous_digest) {
  return picture::record_picture(pixels.span(), width, height, job_id, recording_key, previous_digest);
}

}  // namespace korvane::api
