// Base64 for texts that carry bytes across the api: the standard alphabet
// with "=" padding. Decoding is strict: the padding must be present and
// canonical, and no other character (white space included) is accepted, so
// every byte string has exactly one accepted text.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/result.h"

namespace korvane::crypto {

std::string base64_encode(std::span<const uint8_t> bytes);

// The error side describes the fault, e.g. "Invalid symbol 32, offset 4.".
Result<Bytes> base64_decode(std::string_view text);

}  // namespace korvane::crypto
