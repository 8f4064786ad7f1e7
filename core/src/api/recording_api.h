// Encrypted recordings for the GUI: live writing (a header, then frames),
// whole buffers and files, and the readers. Keys are 32 raw bytes.
#pragma once

#include <cstdint>
#include <string>

#include "models.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::api {

Result<Bytes> recording_new_header();
Result<Bytes> recording_seal_frame(Bytes key, Bytes header, uint32_t index, bool final, Bytes plaintext);
Result<Bytes> recording_encrypt_bytes(Bytes key, Bytes data);
Result<void> recording_encrypt_file(Bytes key, std::string input_path, std::string output_path);
Result<FfiDecryptedRecording> recording_decrypt_bytes(Bytes key, Bytes data, bool allow_incomplete);
Result<FfiDecryptedRecording> recording_decrypt_path(Bytes key, std::string path, bool allow_incomplete);
// Whether the recording was complete.
Result<bool> recording_decrypt_file(Bytes key, std::string input_path, std::string output_path, bool allow_incomplete);

}  // namespace korvane::api
