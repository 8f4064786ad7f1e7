// Encrypted recordings: a 16-byte header ("KORVREC1" and an 8-byte random
// nonce base) followed by independently sealed AES-256-GCM frames, each a
// 4-byte big-endian length and ciphertext with its tag. Frame i uses the
// nonce base || BE32(i) and authenticates the magic, BE32(i) and a final
// flag, so a recording can be written live frame by frame and one cut short
// reads back up to its last whole frame, recognised as incomplete.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "crypto/aes_gcm.h"
#include "models.h"
#include "util/bytes.h"
#include "util/files.h"
#include "util/result.h"

namespace korvane::recording_crypto {

inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kMaxFramePlaintext = 0x100000;
inline constexpr size_t kMaxFrameLength = kMaxFramePlaintext + 16;

using NonceBase = std::array<uint8_t, 8>;

// ---- writing ----

// A new header with a fresh nonce base.
Result<Bytes> new_header();
// One sealed frame with its length prefix; the checks run in this order:
// size ("frame too large"), key, header.
Result<Bytes> seal_frame(std::span<const uint8_t> key, std::span<const uint8_t> header, uint32_t index, bool final,
                         std::span<const uint8_t> plaintext);
// A whole recording of `data` in 1 MiB frames, the last one final.
Result<Bytes> encrypt_bytes(std::span<const uint8_t> key, std::span<const uint8_t> data);
// The same, streamed from one file into another. The output is replaced
// only once the recording is whole and on the disk.
Result<void> encrypt_file(std::span<const uint8_t> key, const std::string& input_path, const std::string& output_path);

// ---- reading ----

Result<FfiDecryptedRecording> decrypt_bytes(std::span<const uint8_t> key, std::span<const uint8_t> data,
                                            bool allow_incomplete);
Result<FfiDecryptedRecording> decrypt_path(std::span<const uint8_t> key, const std::string& path,
                                           bool allow_incomplete);
// Streams the plaintext into `output_path` (mode 0600, never through a
// link) and gives whether the recording was complete. The output is
// replaced only on success; a failure leaves it as it was and no partial
// plaintext behind.
Result<bool> decrypt_file(std::span<const uint8_t> key, const std::string& input_path, const std::string& output_path,
                          bool allow_incomplete);

// ---- pieces of the format ----

Result<crypto::AesGcmKey> aead_key(std::span<const uint8_t> key);
Result<NonceBase> parse_header(std::span<const uint8_t> header);
std::array<uint8_t, 12> frame_nonce(const NonceBase& base, uint32_t index);
std::array<uint8_t, 13> frame_aad(uint32_t index, bool final);

}  // namespace korvane::recording_crypto
