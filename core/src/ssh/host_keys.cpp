#include "ssh/host_keys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "crypto/base64.h"
#include "ssh/peer.h"
#include "home_dir.h"
#include "log.h"
#include "text_helpers.h"
#include "util/fd.h"
#include "util/files.h"

namespace korvane::ssh {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "korvane_core::ssh";
constexpr size_t kMaxOfferedLines = 50;

// Reads the whole file. Missing file: none with `missing` set. An error
// names the file.
Result<std::string> read_file(const fs::path& path, bool& missing) {
  auto content = files::read_whole_file(path);
  missing = !content && content.error() == ENOENT;
  if (missing) return std::string();
  if (!content) return Err{fmt::format("cannot read {}: {}", path.string(), files::open_os_error(content.error()))};
  return std::move(content).value();
}

// Splits at runs of white space, as a known_hosts reader does.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::string trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{files::os_error(errno)};
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Whether a field is a key text: base64 of a public-key blob, which starts
// with its algorithm's name. A key type ("ssh-ed25519"), a host pattern or
// the start of a key cut short is none.
bool is_key_text(std::string_view field) {
  auto blob = crypto::base64_decode(field);
  if (!blob || blob->size() < 4) return false;
  const uint8_t* b = blob->data();
  const uint32_t name_length = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
  return name_length > 0 && name_length <= blob->size() - 4;
}

// One line of the file as the check reads it.
struct Line {
  enum class Kind { Skip, Entry, Revoked, Unreadable } kind = Kind::Skip;
  std::string_view label;  // the host label it names, when it names one
  std::string_view key;
  std::string why;  // Unreadable: what is wrong
};

Line read_line(std::string_view text) {
  using Kind = Line::Kind;
  if (text.empty() || text.front() == '#') return {};
  auto f = fields(text);
  if (f.empty()) return {};
  if (f[0].front() == '@') {
    std::string_view label = f.size() > 1 ? f[1] : std::string_view();
    if (f[0] != "@revoked") return {Kind::Unreadable, label, {}, fmt::format("the marker {} is not read here", f[0])};
    if (f.size() < 3 || !is_key_text(f[2])) {
      return {Kind::Unreadable, label, {}, "a revoked key is written \"@revoked host:port key\""};
    }
    return {Kind::Revoked, label, f[2], {}};
  }
  if (f.size() < 2) return {};
  if (f[0].front() == '|') return {Kind::Unreadable, {}, {}, "a hashed host name is not read here"};
  if (!is_key_text(f[1])) {
    if (f.size() > 2 && is_key_text(f[2])) return {Kind::Unreadable, f[0], {}, "a key type stands before the key"};
    return {Kind::Unreadable, f[0], {}, "the second field is not a key in base64"};
  }
  return {Kind::Entry, f[0], f[1], {}};
}

// Appends one line. Our programs append one at a time (an advisory lock on
// the file), so that a failed write is cut back to where it began without
// cutting another writer's line: no fragment is left to be read as a key
// later. A last line without a line feed (an editor's) is ended first, so
// that the new line is not glued to it.
Result<void> append_line(const fs::path& path, std::string_view line) {
  UniqueFd f(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!f) return Err{files::os_error(errno)};
  while (::flock(f.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Err{files::os_error(errno)};
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return Err{files::os_error(errno)};
  if (!S_ISREG(st.st_mode)) return Err{std::string(files::kNotRegular)};
  std::string text;
  char last = '\n';
  if (st.st_size > 0 && ::pread(f.get(), &last, 1, st.st_size - 1) != 1) return Err{files::os_error(errno)};
  if (last != '\n') text += '\n';
  text += line;
  auto written = write_all(f.get(), text);
  if (written.ok() && ::fdatasync(f.get()) != 0) written = Err{files::os_error(errno)};
  if (!written.ok() && ::ftruncate(f.get(), st.st_size) != 0) {
    log::warn(kTarget, "could not remove a partly written line from {}: {}", path.string(), files::os_error(errno));
  }
  return written;
}

std::vector<uint8_t> key_blob(ssh_key key) {
  char* text = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &text) != SSH_OK || !text) return {};
  auto blob = crypto::base64_decode(text);
  ssh_string_free_char(text);
  if (!blob.ok()) return {};
  return std::vector<uint8_t>(blob->data(), blob->data() + blob->size());
}

std::string fingerprint_of_blob(std::span<const uint8_t> blob) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(blob.data(), blob.size(), digest, &len, EVP_sha256(), nullptr);
  std::string text = crypto::base64_encode(std::span<const uint8_t>(digest, len));
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

}  // namespace

fs::path known_hosts_path() {
  fs::path dir = ".korvane";
  if (auto home = home_dir()) dir = fs::path(*home) / ".korvane";
  return dir / "known_hosts";
}

KnownHostFinding find_known_host(std::string_view content, std::string_view label, std::string_view key_text) {
  using Kind = Line::Kind;
  KnownHostFinding found;
  bool seen = false, same = false;
  size_t revoked = 0;
  size_t number = 0;
  for (std::string_view text : lines(content)) {
    ++number;
    Line line = read_line(text);
    switch (line.kind) {
      case Kind::Skip:
        break;
      case Kind::Entry:
        if (line.label != label) break;
        seen = true;
        same = same || line.key == key_text;
        break;
      case Kind::Revoked:
        if (line.label == label && line.key == key_text && revoked == 0) revoked = number;
        break;
      case Kind::Unreadable:
        if (line.label != label) {
          if (found.skipped++ == 0) {
            found.first_skipped = number;
            found.first_skipped_why = std::move(line.why);
          }
        } else if (found.line == 0) {
          found.line = number;
          found.why = std::move(line.why);
        }
        break;
    }
  }
  // A revocation outweighs any line that trusts the key; a line about the
  // host that cannot be read only matters when no other line decides.
  if (revoked != 0) {
    found.kind = KnownHost::Revoked;
    found.line = revoked;
    found.why.clear();
  } else if (same || seen) {
    found.kind = same ? KnownHost::Same : KnownHost::Changed;
    found.line = 0;
    found.why.clear();
  } else {
    found.kind = found.line != 0 ? KnownHost::Unreadable : KnownHost::Unknown;
  }
  return found;
}

Result<HostKeyVerdict> check_known_host(const fs::path& known_hosts, std::string_view host, uint16_t port,
                                        std::string_view key_text) {
  std::string label = fmt::format("{}:{}", host, port);
  if (known_hosts.has_parent_path()) {
    std::error_code ignored;  // the read or the write below reports the problem
    fs::create_directories(known_hosts.parent_path(), ignored);
  }

  bool missing = false;
  auto content = read_file(known_hosts, missing);
  if (!content.ok()) {
    log::error(kTarget, "Cannot read known_hosts for {} ({}); refusing connection instead of trusting an unverified key",
               host, content.error());
    return Err{content.error()};
  }

  const auto found = find_known_host(*content, label, key_text);
  // One line however many: a file written in another program's form can
  // hold a line for every host its user ever reached, and each connect
  // reads all of them.
  if (found.skipped == 1) {
    log::warn(kTarget, "line {} of {} is skipped: {}", found.first_skipped, known_hosts.string(),
              found.first_skipped_why);
  } else if (found.skipped > 1) {
    log::warn(kTarget, "{} lines of {} are skipped, the first of them line {}: {}", found.skipped,
              known_hosts.string(), found.first_skipped, found.first_skipped_why);
  }
  switch (found.kind) {
    case KnownHost::Same:
      log::info(kTarget, "Host key verified against known_hosts: {}", host);
      return HostKeyVerdict::Accept;
    case KnownHost::Changed:
      log::warn(kTarget, "Host key mismatch for {} - key differs from known_hosts entry", host);
      note_offered_key(known_hosts, label, key_text);
      return HostKeyVerdict::Refuse;
    case KnownHost::Revoked:
      log::warn(kTarget, "Host key of {} is revoked in known_hosts", host);
      return Err{fmt::format("the key that {} offers is marked @revoked in line {} of {}", label, found.line,
                             known_hosts.string())};
    case KnownHost::Unreadable:
      log::warn(kTarget, "known_hosts line {} for {} cannot be read: {}", found.line, host, found.why);
      return Err{fmt::format(
          "line {} of {} names {} but cannot be read: {}; write it as \"{} <key>\" (the key in base64, as in the "
          "second field of a public-key line) or remove it",
          found.line, known_hosts.string(), label, found.why, label)};
    case KnownHost::Unknown:
      break;
  }

  if (auto appended = append_line(known_hosts, trim(label + " " + std::string(key_text)) + "\n"); !appended.ok()) {
    log::warn(kTarget, "Failed to write to known_hosts: {}", appended.error());
    return Err{"cannot save the new host key to " + known_hosts.string() + ": " + appended.error()};
  }
  log::info(kTarget, "Host key saved to known_hosts: {}", host);
  return HostKeyVerdict::Accept;
}

void note_offered_key(const fs::path& known_hosts, std::string_view label, std::string_view key_text) {
  fs::path offered = known_hosts;
  offered.replace_filename("known_hosts.offered");

  // A link in its place is replaced below, and what it points to is
  // neither read nor written.
  bool missing = false;
  std::error_code ignored;
  auto content = fs::is_symlink(offered, ignored) ? Result<std::string>(std::string()) : read_file(offered, missing);
  std::deque<std::string> kept;
  if (content.ok()) {
    for (std::string_view line : lines(*content)) {
      if (line.empty()) continue;
      auto f = fields(line);
      if (!f.empty() && f[0] == label) continue;
      kept.emplace_back(line);
    }
  }
  kept.push_back(fmt::format("{} {}", label, key_text));
  while (kept.size() > kMaxOfferedLines) kept.pop_front();

  std::string text;
  for (const auto& line : kept) text += line + "\n";
  // Replaced whole, never written through a link; both our programs note
  // keys, and the later rename wins.
  auto written = [&]() -> Result<void> {
    auto out = files::Replacement::create(offered.string(), files::Replacement::Access::Shared,
                                          files::Replacement::Temporary::Unique, text.size());
    if (!out) return Err{std::move(out).error()};
    if (auto r = out->write({reinterpret_cast<const uint8_t*>(text.data()), text.size()}); !r) return r;
    if (auto r = out->complete(); !r) return r;
    return out->install();
  }();
  if (!written.ok()) log::warn(kTarget, "could not note the refused server key: {}", written.error());
}

Result<void> Peer::check_server_key(ssh_session session) const {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK || !key) return Err{"no server host key"};
  std::string text = public_key_text(key);
  std::string offered = describe_key(key);
  ssh_key_free(key);
  auto verdict = check_known_host(known_hosts, host, port, text);
  if (!verdict.ok()) return Err{std::move(verdict.error())};
  if (*verdict == HostKeyVerdict::Refuse) {
    // What a user needs to judge the change and, when it is expected, to
    // accept it: nothing is ever replaced in known_hosts by itself.
    return Err{fmt::format(
        "Unknown server key: the host key of {}:{} CHANGED since it was first trusted; the server now offers {}. "
        "If the change is expected, remove the lines that start with \"{}:{} \" from {} and connect again (the "
        "key it offered is noted in {})",
        host, port, offered, host, port, known_hosts.string(),
        (known_hosts.parent_path() / "known_hosts.offered").string())};
  }
  return {};
}

std::string public_key_text(ssh_key key) {
  char* text = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &text) != SSH_OK || !text) return {};
  std::string out(text);
  ssh_string_free_char(text);
  return out;
}

std::string key_fingerprint(ssh_key key) { return fingerprint_of_blob(key_blob(key)); }

std::string describe_key(ssh_key key) {
  const char* name = ssh_key_type_to_char(ssh_key_type(key));
  return fmt::format("{} SHA256:{}", name ? name : "unknown", key_fingerprint(key));
}

std::string agent_key_name(ssh_key key, std::optional<RsaHash> hash) {
  if (ssh_key_type(key) == SSH_KEYTYPE_RSA) {
    if (!hash) return "ssh-rsa";
    return *hash == RsaHash::Sha256 ? "rsa-sha2-256" : "rsa-sha2-512";
  }
  const char* name = ssh_key_type_to_char(ssh_key_type(key));
  return name ? name : "unknown";
}

std::optional<std::string> pubkey_line_to_fingerprint(std::string_view line) {
  auto f = fields(line);
  if (f.size() < 2) return std::nullopt;
  auto decoded = crypto::base64_decode(f[1]);
  if (!decoded.ok() || decoded->size() < 4) return std::nullopt;
  std::vector<uint8_t> blob(decoded->data(), decoded->data() + decoded->size());
  // The blob starts with the algorithm name as an SSH string.
  uint32_t name_len = uint32_t(blob[0]) << 24 | uint32_t(blob[1]) << 16 | uint32_t(blob[2]) << 8 | blob[3];
  if (name_len > blob.size() - 4) return std::nullopt;
  std::string name(blob.begin() + 4, blob.begin() + 4 + name_len);
  enum ssh_keytypes_e type = ssh_key_type_from_name(name.c_str());
  if (type == SSH_KEYTYPE_UNKNOWN) return std::nullopt;
  ssh_key key = nullptr;
  std::string field(f[1]);
  if (ssh_pki_import_pubkey_base64(field.c_str(), type, &key) != SSH_OK) return std::nullopt;
  // Only a blob that is exactly the key's own encoding names that key.
  bool canonical = key_blob(key) == blob;
  ssh_key_free(key);
  if (!canonical) return std::nullopt;
  return fingerprint_of_blob(blob);
}

}  // namespace korvane::ssh
