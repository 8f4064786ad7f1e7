#include "ssh_keys/pem_file.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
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

// ---- what an encrypted PKCS#8 key asks of its passphrase ----

// OpenSSL derives with whatever work the file names. Key tools choose a few
// thousand PBKDF2 iterations (OpenSSL 2048) up to about a million, and scrypt
// with N r p around 2^17; beyond these bounds a file is damaged or a trap.
constexpr long kMaxPbkdf2Iterations = long{1} << 24;
constexpr uint64_t kMaxScryptWork = uint64_t{1} << 24;  // N * r * p

template <class T, void (*free_fn)(T*)>
using Owned = std::unique_ptr<T, Freer<free_fn>>;

KeyError unavailable(std::string what) { return KeyError::unsupported("unsupported key encryption: " + what, true); }

bool cipher_available(int nid) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, OBJ_nid2sn(nid), nullptr);
  EVP_CIPHER_free(cipher);
  return cipher != nullptr;
}

bool iterations_allowed(const ASN1_INTEGER* iterations) {
  const long n = iterations ? ASN1_INTEGER_get(iterations) : -1;
  return n > 0 && n <= kMaxPbkdf2Iterations;
}

Result<void, KeyError> check_pbes2(const ASN1_TYPE* parameter) {
  Owned<PBE2PARAM, PBE2PARAM_free> pbe2(
      static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), parameter)));
  if (!pbe2) return {};  // damaged: the decoder says so
  if (!cipher_available(OBJ_obj2nid(pbe2->encryption->algorithm))) return Err(unavailable("unsupported cipher"));
  const int kdf = OBJ_obj2nid(pbe2->keyfunc->algorithm);
  if (kdf == NID_id_pbkdf2) {
    Owned<PBKDF2PARAM, PBKDF2PARAM_free> params(
        static_cast<PBKDF2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter)));
    if (!params) return {};
    if (params->prf && !EVP_PBE_find(EVP_PBE_TYPE_PRF, OBJ_obj2nid(params->prf->algorithm), nullptr, nullptr, nullptr)) {
      return Err(unavailable("unsupported prf"));
    }
    if (!iterations_allowed(params->iter)) return Err(unavailable("more PBKDF2 iterations than key tools choose"));
    return {};
  }
  if (kdf == NID_id_scrypt) {
    Owned<SCRYPT_PARAMS, SCRYPT_PARAMS_free> params(
        static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), pbe2->keyfunc->parameter)));
    if (!params) return {};
    uint64_t n = 0, r = 0, p = 0;
    if (ASN1_INTEGER_get_uint64(&n, params->costParameter) != 1 || ASN1_INTEGER_get_uint64(&r, params->blockSize) != 1 ||
        ASN1_INTEGER_get_uint64(&p, params->parallelizationParameter) != 1) {
      return {};
    }
    if (n == 0 || r == 0 || p == 0 || n > kMaxScryptWork / r / p) return Err(unavailable("more scrypt work than key tools choose"));
    return {};
  }
  return Err(unavailable("unsupported key derivation function"));
}

// The PKCS#5 v1 and PKCS#12 schemes: one identifier names cipher and digest.
Result<void, KeyError> check_pbes1(int scheme, const ASN1_TYPE* parameter) {
  int cipher = NID_undef;
  if (!EVP_PBE_find(EVP_PBE_TYPE_OUTER, scheme, &cipher, nullptr, nullptr)) return Err(unavailable("unknown pbe algorithm"));
  if (cipher != NID_undef && !cipher_available(cipher)) return Err(unavailable("unsupported cipher"));
  Owned<PBEPARAM, PBEPARAM_free> params(
      static_cast<PBEPARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBEPARAM), parameter)));
  if (params && !iterations_allowed(params->iter)) return Err(unavailable("more iterations than key tools choose"));
  return {};
}

// Whether OpenSSL can open an encrypted PKCS#8 key with the right
// passphrase, and within reasonable work, read from its algorithm
// identifiers alone: nothing is derived.
Result<void, KeyError> check_pkcs8_encryption(std::string_view text) {
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  Owned<X509_SIG, X509_SIG_free> sig(bio ? PEM_read_bio_PKCS8(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!sig) return {};  // damaged: the decoder says so
  const X509_ALGOR* algorithm = nullptr;
  X509_SIG_get0(sig.get(), &algorithm, nullptr);
  const int scheme = OBJ_obj2nid(algorithm->algorithm);
  return scheme == NID_pbes2 ? check_pbes2(algorithm->parameter) : check_pbes1(scheme, algorithm->parameter);
}

}  // namespace

Result<PrivateKey, KeyError> read_pem(std::string_view text, std::optional<std::string_view> passphrase) {
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Err(KeyError::malformed("not a readable private key: too long"));
  }
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) {
    if (auto checked = check_pkcs8_encryption(text); !checked.ok()) return Err(std::move(checked.error()));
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
