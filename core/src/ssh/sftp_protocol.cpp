/*
 * Encodes and decodes SFTP version 3 attribute blocks, path request fields, and the STATUS and
 * NAME reply bodies. Each reader returns nothing as soon as a field comes up short, so a malformed
 * reply is rejected whole and never half-filled. read_names relies on read_attrs to leave the
 * reader just past each entry's attributes.
 */
#include "ssh/sftp_protocol.h"

#include <fmt/format.h>

namespace korvane::ssh::sftp {

// Masks the type bits out of the permissions: 0100644 & 0170000 = 0100000, which is kTypeRegular.
// When no permissions were sent, the type is unknown.
std::optional<uint32_t> Attrs::file_type() const {
  if (!permissions) return std::nullopt;
  return *permissions & kTypeMask;
}

std::optional<Attrs> read_attrs(ssh_keys::WireReader& in) {
  auto flags = in.u32();
  if (!flags) return std::nullopt;
  Attrs a;
  // Fields follow in the fixed order of their flags, so each present field must be read before the
  // next. A flag the server did not set leaves its member absent.
  if (*flags & kAttrSize) {
    auto size = in.u64();
    if (!size) return std::nullopt;
    a.size = *size;
  }
  if (*flags & kAttrUidGid) {
    auto uid = in.u32();
    auto gid = in.u32();
    if (!uid || !gid) return std::nullopt;
    a.uid_gid = {*uid, *gid};
  }
  if (*flags & kAttrPermissions) {
    auto permissions = in.u32();
    if (!permissions) return std::nullopt;
    a.permissions = *permissions;
  }
  if (*flags & kAttrTimes) {
    auto atime = in.u32();
    auto mtime = in.u32();
    if (!atime || !mtime) return std::nullopt;
    a.atime_mtime = {*atime, *mtime};
  }
  // Extended pairs are read only to step past them, and their contents are dropped.
  if (*flags & kAttrExtended) {
    auto count = in.u32();
    if (!count) return std::nullopt;
    for (uint32_t i = 0; i < *count; ++i) {
      if (!in.string() || !in.string()) return std::nullopt;
    }
  }
  return a;
}

void write_attrs(ssh_keys::WireWriter& out, const Attrs& attrs) {
  // The flags word is derived from which members are set, and extended attributes are never
  // written. An empty Attrs, as sftp_mkdir passes, becomes a lone zero flags word.
  uint32_t flags = (attrs.size ? kAttrSize : 0) | (attrs.uid_gid ? kAttrUidGid : 0) |
                   (attrs.permissions ? kAttrPermissions : 0) | (attrs.atime_mtime ? kAttrTimes : 0);
  out.u32(flags);
  if (attrs.size) out.u64(*attrs.size);
  if (attrs.uid_gid) {
    out.u32(attrs.uid_gid->first);
    out.u32(attrs.uid_gid->second);
  }
  if (attrs.permissions) out.u32(*attrs.permissions);
  if (attrs.atime_mtime) {
    out.u32(attrs.atime_mtime->first);
    out.u32(attrs.atime_mtime->second);
  }
}

namespace {

Result<ssh_keys::WireWriter> paths_in_fields(std::span<const std::string_view> paths) {
  ssh_keys::WireWriter fields;
  for (std::string_view path : paths) {
    // A single NUL in any path refuses the whole request. The offset reported is within that path,
    // so "a\0b" gives byte 1.
    if (size_t nul = path.find('\0'); nul != std::string_view::npos) {
      return Err{fmt::format("the path holds a NUL byte at byte {}, which no file name can hold; nothing was sent",
                             nul)};
    }
    fields.text(path);
  }
  return fields;
}

}  // namespace

Result<ssh_keys::WireWriter> path_fields(std::string_view path) { return paths_in_fields({&path, 1}); }

Result<ssh_keys::WireWriter> path_fields(std::string_view from, std::string_view to) {
  const std::string_view paths[] = {from, to};
  return paths_in_fields(paths);
}

std::optional<Status> read_status(std::span<const uint8_t> body) {
  ssh_keys::WireReader in(body);
  auto code = in.u32();
  if (!code) return std::nullopt;
  Status status{*code, {}};
  // Some version-3 servers end the reply after the code.
  if (auto message = in.text()) status.message = std::string(*message);
  return status;
}

std::string status_text(const Status& status) {
  // A server message wins even for known codes. An unknown code with no message reads as "Status
  // code 42" for code 42.
  if (!status.message.empty()) return status.message;
  switch (status.code) {
    case kOk:
      return "Success";
    case kEof:
      return "End of file";
    case kNoSuchFile:
      return "No such file";
    case kPermissionDenied:
      return "Permission denied";
    case kFailure:
      return "Failure";
    case kBadMessage:
      return "Bad message";
    case 6:
      return "No connection";
    case 7:
      return "Connection lost";
    case 8:
      return "Operation unsupported";
    default:
      return fmt::format("Status code {}", status.code);
  }
}

std::optional<std::vector<Name>> read_names(std::span<const uint8_t> body) {
  ssh_keys::WireReader in(body);
  auto count = in.u32();
  if (!count) return std::nullopt;
  std::vector<Name> names;
  // Each name takes at least 12 bytes: a server cannot make us reserve more
  // than its reply could hold.
  names.reserve(std::min<size_t>(*count, in.remaining() / 12));
  // Any malformed entry fails the whole reply. The long listing string is read only to move past
  // it.
  for (uint32_t i = 0; i < *count; ++i) {
    auto filename = in.text();
    auto longname = in.string();
    if (!filename || !longname) return std::nullopt;
    auto attrs = read_attrs(in);
    if (!attrs) return std::nullopt;
    names.push_back({std::string(*filename), *attrs});
  }
  return names;
}

}  // namespace korvane::ssh::sftp
