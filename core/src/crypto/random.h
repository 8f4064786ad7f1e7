// The system random source (OpenSSL's DRBG, seeded by the kernel).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "util/result.h"

namespace korvane::crypto {

// Fills the buffer; the error side is the source's own failure text.
Result<void> fill_random(std::span<uint8_t> out);

}  // namespace korvane::crypto
