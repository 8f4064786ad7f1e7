#include "ssh_keys/pem_file.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace korvane::ssh_keys {

namespace {

struct PassphraseRequest {
  std::optional<std::string_view> passphrase;
  bool asked = false;  // OpenSSL asks only for encrypted keys
};

int give_passphrase(char* buf, int size, int /*rwflag*/, void* user) {
  auto* request = static_cast<PassphraseRequest*>(user);
  request->asked = true;
  if (!request->passphrase || request->passphrase->empty()) return -1;
  if (request->passphrase->size() > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, request->passphrase->data(), request->passphrase->size());
  return static_cast<int>(request->passphrase->size());
}

std::vector<std::string> take_reasons() {
  std::vector<std::string> reasons;
  while (unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    reasons.push_back(reason ? reason : "error " + std::to_string(ERR_GET_REASON(code)));
  }
  return reasons;
}

// OpenSSL's reasons for a decryption that ran and came out wrong: with a
// wrong passphrase its decoders add "unsupported" beside these, which must
// not make the key look unusable.
constexpr std::string_view kDecryptFailures[] = {"bad decrypt", "pkcs12 cipherfinal error"};
// Its reasons for an encryption it cannot do at all.
constexpr std::string_view kUnavailableEncryption[] = {
    "unsupported encryption", "unsupported cipher",   "unknown cipher",
    "unsupported prf",        "unknown pbe algorithm", "unsupported key derivation function",
};

const std::string* first_of(const std::vector<std::string>& reasons, std::span<const std::string_view> wanted) {
  for (const auto& r : reasons) {
    if (std::find(wanted.begin(), wanted.end(), r) != wanted.end()) return &r;
  }
  return nullptr;
}

std::string joined(const std::vector<std::string>& reasons) {
  std::string text;
  for (const auto& r : reasons) text += (text.empty() ? "" : "; ") + r;
  return text.empty() ? "no private key found" : text;
}

// No decoder took the text: OpenSSL says "unsupported" when the armour
// holds a kind of key it does not know, else the text is no key.
KeyError no_key(const std::vector<std::string>& reasons) {
  std::string message = "not a readable private key: " + joined(reasons);
  for (const auto& r : reasons) {
    if (r.find("unsupported") != std::string::npos || r.find("unknown") != std::string::npos) {
      return KeyError::unsupported(std::move(message));
    }
  }
  return KeyError::malformed(std::move(message));
}

}  // namespace

Result<PrivateKey, KeyError> read_pem(std::string_view text, std::optional<std::string_view> passphrase) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Err(KeyError::malformed("not a readable private key: too long"));
  }
  ERR_clear_error();
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return Err(KeyError::malformed(take_openssl_errors("out of memory")));
  PassphraseRequest request{passphrase};
  EvpPkey pkey(PEM_read_bio_PrivateKey_ex(bio.get(), nullptr, give_passphrase, &request, nullptr, nullptr));
  if (!pkey) {
    auto reasons = take_reasons();
    const std::string* unavailable = first_of(reasons, kUnavailableEncryption);
    if (request.asked) {
      if (!passphrase || passphrase->empty()) {
        return Err(KeyError::needs_passphrase("the key is encrypted: a passphrase is needed"));
      }
      if (unavailable && !first_of(reasons, kDecryptFailures)) {
        return Err(KeyError::unsupported("unsupported key encryption: " + *unavailable, true));
      }
      // A wrong passphrase can also yield garbage that fails to parse.
      return Err(KeyError::wrong_passphrase("wrong passphrase: the key did not decrypt"));
    }
    if (unavailable) return Err(KeyError::unsupported("unsupported key encryption: " + *unavailable));
    return Err(no_key(reasons));
  }
  auto algorithm = ssh_algorithm(pkey.get());
  if (!algorithm) return Err(KeyError::unsupported(std::move(algorithm).error()));
  return PrivateKey{std::move(pkey), std::move(algorithm).value(), {}};
}

}  // namespace korvane::ssh_keys
