/*
 * Reads private-key files for the key list and describes them. scan_ssh_directory lists ~/.ssh and
 * keeps the entries whose names are offered and whose text is UTF-8, within the size limit, and
 * contains both key markers. describe_key_file turns such a text into a record: ssh_keys judges
 * its protection and type, and read_public_key_file supplies the .pub line and fingerprint. Every
 * read goes through read_key_sized_file, so the same size and file-kind rules apply to key files
 * and their companions.
 */
#include "key_cache/key_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "crypto/base64.h"
#include "home_dir.h"
#include "ssh_keys/key.h"
#include "ssh_keys/private_key.h"
#include "text_helpers.h"
#include "util/fd.h"

namespace korvane::key_cache {

namespace {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The file's bytes when it is a regular file (symbolic links followed) of at
// most kMaxKeyFileSize bytes. A FIFO, device or socket planted in ~/.ssh is
// never opened for reading, so it cannot stall the caller, and a huge file
// is never loaded.
std::optional<std::string> read_key_sized_file(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file passes; an oversized file is refused before it
  // is opened.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxKeyFileSize)) {
    return std::nullopt;
  }
  // Checked again once open, in case the name was swapped for something
  // else in between.
  auto opened = files::open_regular(path);
  if (!opened) return std::nullopt;
  UniqueFd fd(*opened);
  std::string data;
  char buf[8192];
  // The limit is checked again while reading because the file may have grown since stat; one read
  // that takes the total past 1048576 bytes drops the whole file.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    if (data.size() + static_cast<size_t>(n) > kMaxKeyFileSize) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> read_text_file(const std::string& path) {
  auto data = read_key_sized_file(path);
  // Text that is not valid UTF-8 counts as unreadable, the same as a missing file.
  if (!data || utf8_error(*data)) return std::nullopt;
  return data;
}

// The extension as the file system names it: after the last dot, unless
// that dot opens the name.
std::string_view extension(std::string_view name) {
  // For example, "id_rsa.pub" gives "pub", while ".pub" and "id_rsa" give nothing.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

bool offered_name(std::string_view raw_name) {
  if (extension(raw_name) == "pub") return false;
  // A name that is not valid UTF-8 is compared as empty, so it passes the name tests below and is
  // offered unless its extension is "pub".
  std::string_view name = utf8_error(raw_name) ? std::string_view{} : raw_name;
  if (name == "known_hosts" || name == "authorized_keys" || name == "config") return false;
  return !name.ends_with(".pub") && !name.ends_with(".ppk");
}

}  // namespace

std::pair<std::string, std::string> read_public_key_file(const std::optional<std::string>& key_path) {
  std::pair<std::string, std::string> none{std::string(kNoPublicKey), std::string(kUnknownFingerprint)};
  if (!key_path) return none;
  auto text = read_text_file(*key_path + ".pub");
  if (!text) return none;

  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::string_view line = *text;
  size_t first = line.find_first_not_of(kSpace);
  // A file holding only whitespace gives an empty public key rather than the placeholder.
  if (first == std::string_view::npos) return {std::string(), std::string(kUnknownFingerprint)};
  line = line.substr(first, line.find_last_not_of(kSpace) - first + 1);

  std::string fingerprint(kUnknownFingerprint);
  // The fingerprint comes from the base64 second field, e.g. "AAAA..." in "ssh-ed25519 AAAA...
  // me@host". With no such field, or one that does not decode, the fingerprint stays unknown, but
  // the trimmed text is still returned.
  size_t gap = line.find_first_of(kSpace);
  if (gap != std::string_view::npos) {
    std::string_view rest = line.substr(gap);
    rest.remove_prefix(rest.find_first_not_of(kSpace));
    auto blob = crypto::base64_decode(rest.substr(0, rest.find_first_of(kSpace)));
    if (blob) fingerprint = ssh_keys::key_fingerprint(blob->span());
  }
  return {std::string(line), fingerprint};
}

FfiAgentKey describe_key_file(std::string id, std::string name, std::string_view text,
                              std::optional<std::string> key_path) {
  FfiAgentKey record;
  record.id = std::move(id);
  record.name = std::move(name);
  const auto protection = ssh_keys::key_protection(text);
  record.is_encrypted = protection.encrypted;
  // An encrypted key's type comes only from the text's wording. An unencrypted key is decoded,
  // falling back to the wording if that fails, and is marked supported either way.
  if (record.is_encrypted) {
    record.is_supported = protection.supported;
    record.key_type = ssh_keys::key_type_name(text);
  } else {
    record.is_supported = true;
    auto key = ssh_keys::decode_private_key(text, std::nullopt);
    record.key_type = key ? key->algorithm : ssh_keys::key_type_name(text);
  }
  std::tie(record.public_key, record.fingerprint) = read_public_key_file(key_path);
  record.key_path = std::move(key_path);
  return record;
}

Result<std::vector<KeyFile>> scan_ssh_directory() {
  auto home = home_dir();
  if (!home) return Err("Could not determine home directory");
  std::string dir = *home;
  if (!dir.ends_with('/')) dir += '/';
  dir += ".ssh";

  struct stat st {};
  // A ~/.ssh that is missing or cannot be stat'ed gives an empty list, not an error.
  if (::stat(dir.c_str(), &st) != 0) return std::vector<KeyFile>{};
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return Err(std::string("Failed to read .ssh directory: ") + std::strerror(errno));

  std::vector<KeyFile> found;
  while (dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + std::string(name);
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || !offered_name(name)) continue;
    auto text = read_text_file(path);
    if (!text || !contains(*text, "-----BEGIN") || !contains(*text, "PRIVATE KEY")) continue;
    found.push_back({std::move(path), std::string(name), std::move(*text)});
  }
  ::closedir(listing);
  return found;
}

}  // namespace korvane::key_cache
