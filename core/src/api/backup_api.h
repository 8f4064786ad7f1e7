// Backup archives for the GUI: key pairs, and opening an archive file.
#pragma once

#include <cstdint>
#include <string>

#include "models.h"
#include "util/result.h"

namespace korvane::api {

Result<FfiBackupKeyPair> backup_generate_keypair();
// The number of plaintext bytes written to `output_path`.
Result<int64_t> backup_decrypt_archive(std::string archive_path, std::string private_key, std::string output_path);

}  // namespace korvane::api
