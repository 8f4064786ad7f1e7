// The SFTP version 3 packets the client sends and reads: packet types, open
// flags, status codes, file attributes and the reply bodies, and the text a
// failure is shown with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ssh_keys/wire.h"
#include "util/result.h"

namespace korvane::ssh::sftp {

enum PacketType : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

enum OpenFlags : uint32_t {
  kOpenRead = 0x01,
  kOpenWrite = 0x02,
  kOpenCreate = 0x08,
  kOpenTruncate = 0x10,
  kOpenExclusive = 0x20,
};

enum StatusCode : uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
};

inline constexpr uint32_t kAttrSize = 0x1;
inline constexpr uint32_t kAttrUidGid = 0x2;
inline constexpr uint32_t kAttrPermissions = 0x4;
inline constexpr uint32_t kAttrTimes = 0x8;
inline constexpr uint32_t kAttrExtended = 0x80000000;

// File-type bits of the permissions attribute.
inline constexpr uint32_t kTypeMask = 0170000;
inline constexpr uint32_t kTypeDirectory = 0040000;
inline constexpr uint32_t kTypeSymlink = 0120000;
inline constexpr uint32_t kTypeRegular = 0100000;

// A file's attributes; each is absent when the server did not send it.
struct Attrs {
  std::optional<uint64_t> size;
  std::optional<std::pair<uint32_t, uint32_t>> uid_gid;
  std::optional<uint32_t> permissions;
  std::optional<std::pair<uint32_t, uint32_t>> atime_mtime;

  std::optional<uint32_t> file_type() const;
};

std::optional<Attrs> read_attrs(ssh_keys::WireReader& in);
void write_attrs(ssh_keys::WireWriter& out, const Attrs& attrs);

// Request fields that begin with these paths, or why one cannot be sent: a
// path holding a NUL byte names no file on any server (they read a name up
// to its first NUL; OpenSSH's ends the whole SFTP session instead), so it is
// refused before anything goes out.
Result<ssh_keys::WireWriter> path_fields(std::string_view path);
Result<ssh_keys::WireWriter> path_fields(std::string_view from, std::string_view to);

// A STATUS reply.
struct Status {
  uint32_t code = kFailure;
  std::string message;
};
std::optional<Status> read_status(std::span<const uint8_t> body);
// The server's own message, or the code's meaning when it sent none.
std::string status_text(const Status& status);

// One name of a NAME reply (the long listing text is not kept).
struct Name {
  std::string filename;
  Attrs attrs;
};
std::optional<std::vector<Name>> read_names(std::span<const uint8_t> body);

}  // namespace korvane::ssh::sftp
