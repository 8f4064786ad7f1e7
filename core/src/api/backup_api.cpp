/*
 * Forwards the two backup calls unchanged to the backup module: making a key pair, and decrypting
 * an archive file into a plaintext output file.
 */
#include "api/backup_api.h"

#include "backup/archive_file.h"
#include "backup/keys.h"

namespace korvane::api {

Result<FfiBackupKeyPair> backup_generate_keypair() { return backup::generate_keypair(); }

Result<int64_t> backup_decrypt_archive(std::string archive_path, std::string private_key, std::string output_path) {
  return backup::decrypt_archive_to_file(archive_path, private_key, output_path);
}

}  // namespace korvane::api
