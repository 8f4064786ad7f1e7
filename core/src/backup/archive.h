// Backup archives: "KORVBK1\n", a 4-byte big-endian header length, a compact
// JSON header, then AES-256-GCM frames of at most 1 MiB plaintext each, every
// frame a 4-byte big-endian length followed by ciphertext and tag. The data
// key is random per archive and wrapped for the recipient's X25519 key
// through an ephemeral key; a final empty frame marks the end, so a cut
// archive is recognised.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/x25519.h"
#include "util/bytes.h"
#include "util/files.h"
#include "util/result.h"

namespace korvane::backup {

inline constexpr size_t kChunkSize = 0x100000;
inline constexpr size_t kMaxFrameLength = kChunkSize + 16;
inline constexpr size_t kMaxHeaderLength = 65536;

// Where the reader puts plaintext: each decrypted frame in order, then one
// flush once the end marker has been checked.
struct ByteSink {
  std::function<Result<void>(std::span<const uint8_t>)> write;
  std::function<Result<void>()> flush;
};

// A whole archive of `data` for the recipient's public key (base64, raw 32
// bytes), built in memory.
Result<Bytes> write_archive(std::string_view job_id, std::string_view recipient_public_key,
                            std::span<const uint8_t> data);

// Streams the plaintext of an archive into the sink and gives its length.
// Memory is one frame, whatever the archive's size. Plaintext of frames that
// authenticated before a failure has already reached the sink.
Result<uint64_t> read_archive(const files::ByteSource& source, const ByteSink& sink,
                              std::span<const uint8_t, 32> private_key);

}  // namespace korvane::backup
