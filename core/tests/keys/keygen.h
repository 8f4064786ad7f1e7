// Helpers of the key-file tests beside those of the sshd fixture: writing
// key files, and ssh-keygen's own fingerprint of a key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::test {

// The text without white space at either end.
std::string trimmed(std::string_view text);

// Writes a file readable by its owner only, as ssh-keygen wants key files.
void write_key_file(const std::string& path, const std::string& text);

// The key's "SHA256:..." fingerprint as ssh-keygen -l -E sha256 prints it.
std::string keygen_fingerprint(const std::string& key_file);

// An encrypted OpenSSH key text with its bcrypt rounds field set to
// `rounds`, as a damaged or hostile file would have it.
std::string with_bcrypt_rounds(const std::string& openssh_text, uint32_t rounds);

// An encrypted PKCS#8 key text (of no real key) whose PBES2 parameters ask
// for `iterations` rounds of PBKDF2, made without deriving anything.
std::string pkcs8_with_iterations(int iterations);

}  // namespace korvane::test
