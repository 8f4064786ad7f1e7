#include "ssh_keys/openssl_util.h"

#include <openssl/err.h>

namespace korvane::ssh_keys {

std::string take_openssl_errors(const std::string& fallback) {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    if (!text.empty()) text += "; ";
    text += reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
  }
  return text.empty() ? fallback : text;
}

Bignum key_bn(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
  return Bignum(bn);
}

}  // namespace korvane::ssh_keys
