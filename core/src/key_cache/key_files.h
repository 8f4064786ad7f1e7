// What the key list shows about private-key files: the key's type, whether
// a passphrase protects it and whether it can be opened here at all (as
// ssh_keys judges them), the public key and fingerprint from the ".pub"
// companion, and the private keys lying in ~/.ssh.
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
