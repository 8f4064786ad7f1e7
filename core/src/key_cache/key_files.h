// What the key list shows about private-key files: a guessed or decoded key
// type, whether a passphrase protects the key, whether it can be opened
// here at all, the public key and fingerprint from the ".pub" companion,
// and the private keys lying in ~/.ssh.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models.h"
#include "util/result.h"

namespace korvane::key_cache {

inline constexpr std::string_view kNoPublicKey = "(public key not available)";
inline constexpr std::string_view kUnknownFingerprint = "(unknown)";

// Files in ~/.ssh (and ".pub" companions) larger than this are not key
// files and are not read.
inline constexpr size_t kMaxKeyFileSize = 1 << 20;

// An SSH algorithm name guessed from words in the text ("unknown" when
// none is there).
std::string key_type_name(std::string_view text);

// Whether a passphrase protects the key: an "ENCRYPTED" marker, else a
// decoding without passphrase that fails for want of one.
bool is_private_key_encrypted(std::string_view text);

// For an encrypted key: false when its format or cipher cannot be opened
// here with any passphrase.
bool probe_key_passphrase(std::string_view text);

// (public key line, fingerprint) from the file `key_path` + ".pub", or the
// placeholders when there is no path or no readable line.
std::pair<std::string, std::string> read_public_key_file(const std::optional<std::string>& key_path);

// The key list's record of one key; always succeeds.
FfiAgentKey describe_key_file(std::string id, std::string name, std::string_view text,
                              std::optional<std::string> key_path);

struct KeyFile {
  std::string path;  // as the system names it (may not be UTF-8)
  std::string name;
  std::string text;
};

// The private-key files directly in ~/.ssh, in directory order; an error
// text only when the home directory is unknown or ~/.ssh cannot be listed.
Result<std::vector<KeyFile>> scan_ssh_directory();

}  // namespace korvane::key_cache
