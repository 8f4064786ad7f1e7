// Opening a backup archive file into a plain file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace korvane::backup {

// Decrypts the archive into `output_path` and gives the plaintext length.
// The plaintext goes to "<output_path>.part", a new file of mode 0600, and
// takes the output's name only once it is complete and on the disk; on any
// failure the ".part" file is removed and the output path is untouched.
Result<int64_t> decrypt_archive_to_file(const std::string& archive_path, std::string_view private_key,
                                        const std::string& output_path);

}  // namespace korvane::backup
