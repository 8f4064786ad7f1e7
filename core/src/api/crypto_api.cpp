#include "api/crypto_api.h"

#include "crypto/password.h"

namespace korvane::api {

Result<std::string> generate_random_password(uint32_t length) { return crypto::generate_password(length); }

}  // namespace korvane::api
