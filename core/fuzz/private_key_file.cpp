// A private-key file the user picks or that lies in ~/.ssh: OpenSSH, PEM
// (PKCS#1, SEC1, PKCS#8) or PuTTY v2/v3, read as the key list and the
// sign-in read it without a passphrase. (With one, the key derivation does
// the work the file asks for: bcrypt rounds, Argon2 passes, PBKDF2
// iterations are the file's own, so the fuzzer would only measure them.)
#include <string_view>

#include "ssh_keys/private_key.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ssh_keys::decode_private_key(text, std::nullopt);
  (void)ssh_keys::key_type_name(text);
  (void)ssh_keys::is_private_key_encrypted(text);
  return 0;
}
