// Cryptography and keys.
#pragma once

#include <cstdint>
#include <string>

#include "util/result.h"

namespace korvane::api {

// A random password of `length` characters; lengths over the generator's
// limit fail with a text naming it.
Result<std::string> generate_random_password(uint32_t length);

}  // namespace korvane::api
