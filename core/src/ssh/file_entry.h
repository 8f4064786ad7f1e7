// Remote directory entries as an SFTP listing gives them, their permission
// text and the order of a listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/sftp_protocol.h"

namespace korvane::ssh {

struct FileEntry {
  std::string name;
  std::string path;  // the listed directory without trailing '/', then "/", then name
  bool is_dir = false;
  bool is_symlink = false;
  uint64_t size = 0;
  uint32_t permissions = 0;  // the whole mode word as sent, file-type bits included
  std::optional<int64_t> modified;  // seconds since 1970-01-01 UTC
  std::optional<std::string> owner;  // numeric ids in decimal
  std::optional<std::string> group;
};

// One entry of the listing of `dir`, from the attributes the listing itself
// carried (a symbolic link is never followed).
FileEntry make_file_entry(std::string_view dir, const sftp::Name& name);

// "rwxr-xr-x": owner, group and others; no type letter, and the set-id and
// sticky bits are not shown.
std::string format_permissions(uint32_t mode);

// The listing order: directories first, then by the names in full Unicode
// lower case, compared as UTF-8 bytes; a stable sort, so names equal in
// lower case keep their order. Symbolic links sort among the files.
void sort_file_entries(std::vector<FileEntry>& entries);

// Full Unicode lower-casing (not locale-dependent: "İ" becomes "i̇").
std::string unicode_lower(std::string_view utf8);

}  // namespace korvane::ssh
