/*
 * Turns SFTP listing names into FileEntry records, renders mode bits as text, and sorts listings
 * with each name lower-cased once through ICU's root locale.
 */
#include "ssh/file_entry.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <utility>

#include "text_helpers.h"

namespace korvane::ssh {

FileEntry make_file_entry(std::string_view dir, const sftp::Name& name) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  FileEntry e;
  // File names are bytes; the GUI and the assistant receive texts.
  e.name = utf8_lossy(name.filename);
  e.path = std::string(dir) + "/" + e.name;
  const sftp::Attrs& a = name.attrs;
  auto type = a.file_type();
  e.is_dir = type == sftp::kTypeDirectory;
  e.is_symlink = type == sftp::kTypeSymlink;
  e.size = a.size.value_or(0);
  e.permissions = a.permissions.value_or(0);
  if (a.atime_mtime) e.modified = int64_t{a.atime_mtime->second};
  if (a.uid_gid) {
    e.owner = std::to_string(a.uid_gid->first);
    e.group = std::to_string(a.uid_gid->second);
  }
  return e;
}

std::string format_permissions(uint32_t mode) {
  std::string text;
  // Shifts 6, 3 and 0 bring the owner, group and others digits down; 0755 gives "rwx", "r-x",
  // "r-x". Higher bits are never tested.
  for (int shift = 6; shift >= 0; shift -= 3) {
    uint32_t bits = mode >> shift;
    text += bits & 4 ? 'r' : '-';
    text += bits & 2 ? 'w' : '-';
    text += bits & 1 ? 'x' : '-';
  }
  return text;
}

std::string unicode_lower(std::string_view utf8) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

void sort_file_entries(std::vector<FileEntry>& entries) {
  // Each name is lower-cased once, not at every comparison.
  std::vector<std::pair<std::string, FileEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) {
    std::string key = unicode_lower(e.name);
    keyed.emplace_back(std::move(key), std::move(e));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
    // A directory sorts before any non-directory whatever its key.
    if (x.second.is_dir != y.second.is_dir) return x.second.is_dir;
    return x.first < y.first;
  });
  // The moved-from entries are overwritten in place; keyed holds exactly as many items, so each
  // index maps one to one.
  for (size_t i = 0; i < entries.size(); ++i) entries[i] = std::move(keyed[i].second);
}

}  // namespace korvane::ssh
