// Shared between the recording writer and reader; not part of the
// module's interface.
#pragma once

#include <span>

#include "recording_crypto/recording.h"

namespace korvane::recording_crypto {

// Whether the bytes begin with the recording magic.
bool has_magic(std::span<const uint8_t> bytes);
// The 16-byte header for a nonce base.
Bytes header_bytes(const NonceBase& base);

}  // namespace korvane::recording_crypto
