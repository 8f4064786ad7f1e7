/*
 * Exposes the recording encryption routines to the GUI: each call hands its byte arguments to
 * recording_crypto as spans and returns the result as is. Live writing begins with
 * recording_new_header, then seals frames with the key, that header and a frame index, with final
 * set on the last frame. allow_incomplete is passed through unchanged to every reader.
 */
#include "api/recording_api.h"

#include "recording_crypto/recording.h"

namespace korvane::api {

Result<Bytes> recording_new_header() { return recording_crypto::new_header(); }

Result<Bytes> recording_seal_frame(Bytes key, Bytes header, uint32_t index, bool final, Bytes plaintext) {
  return recording_crypto::seal_frame(key.span(), header.span(), index, final, plaintext.span());
}

Result<Bytes> recording_encrypt_bytes(Bytes key, Bytes data) {
  return recording_crypto::encrypt_bytes(key.span(), data.span());
}

Result<void> recording_encrypt_file(Bytes key, std::string input_path, std::string output_path) {
  return recording_crypto::encrypt_file(key.span(), input_path, output_path);
}

Result<FfiDecryptedRecording> recording_decrypt_bytes(Bytes key, Bytes data, bool allow_incomplete) {
  return recording_crypto::decrypt_bytes(key.span(), data.span(), allow_incomplete);
}

Result<FfiDecryptedRecording> recording_decrypt_path(Bytes key, std::string path, bool allow_incomplete) {
  return recording_crypto::decrypt_path(key.span(), path, allow_incomplete);
}

Result<bool> recording_decrypt_file(Bytes key, std::string input_path, std::string output_path,
                                    bool allow_incomplete) {
  return recording_crypto::decrypt_file(key.span(), input_path, output_path, allow_incomplete);
}

}  // namespace korvane::api
