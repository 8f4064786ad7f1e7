// The SFTP operations of SshSession: opening, listing, reading and writing
// files, and the single-request operations.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "crypto/random.h"
#include "log.h"
#include "ssh/session.h"
#include "text_helpers.h"

namespace korvane::ssh {

namespace asio = boost::asio;
using ssh_keys::WireWriter;

namespace {

constexpr std::string_view kTarget = "korvane_core::ssh";
constexpr int kListAttempts = 3;
constexpr std::chrono::milliseconds kListRetryPause{250};

KorvaneError sftp_error(std::string_view what, const std::string& why) {
  return KorvaneError::sftp(fmt::format("{}: {}", what, why));
}

// A request whose fields are paths alone, answered by a STATUS.
asio::awaitable<Result<void>> path_request(SftpClient& sftp, uint8_t type, Result<WireWriter> fields) {
  if (!fields) co_return Err{std::move(fields.error())};
  co_return co_await sftp.status_request(type, fields->take());
}

// A server that never reports the end of a directory would have a listing
// grow without end; these stop it ten times past the largest directories
// users list (some 100,000 entries), names of any length.
constexpr size_t kMaxListingEntries = 1'000'000;
constexpr size_t kMaxListingNameBytes = size_t{128} << 20;

// Why a read of a directory failed, and whether reading it again may help.
struct ListingFailure {
  std::string text;
  bool final = false;
};

// One whole read of a directory: OPENDIR, READDIR to the end, CLOSE.
asio::awaitable<Result<std::vector<sftp::Name>, ListingFailure>> read_directory(SftpClient& sftp,
                                                                                const std::string& path) {
  // A path that cannot be sent fails the same way on every attempt.
  if (auto refused = sftp::path_fields(path); !refused) co_return Err{ListingFailure{refused.error(), true}};
  auto handle = co_await sftp.open_dir(path);
  if (!handle) co_return Err{ListingFailure{std::move(handle.error())}};
  std::vector<sftp::Name> names;
  size_t name_bytes = 0;
  // Batches count as one entry at least, so empty ones cannot go on for ever.
  size_t counted = 0;
  for (;;) {
    auto batch = co_await sftp.read_dir(*handle);
    if (!batch) {
      sftp.close_detached(std::move(*handle));
      co_return Err{ListingFailure{std::move(batch.error())}};
    }
    if (!*batch) break;
    counted += std::max<size_t>((*batch)->size(), 1);
    for (auto& name : **batch) {
      name_bytes += name.filename.size();
      names.push_back(std::move(name));
    }
    if (counted > kMaxListingEntries || name_bytes > kMaxListingNameBytes) {
      sftp.close_detached(std::move(*handle));
      co_return Err{ListingFailure{
          counted > kMaxListingEntries
              ? fmt::format("the server listed more than {} entries without reaching the end of the directory",
                            kMaxListingEntries)
              : fmt::format("the server listed more than {} MiB of names without reaching the end of the directory",
                            kMaxListingNameBytes >> 20),
          true}};
    }
  }
  (void)co_await sftp.close(std::move(*handle));
  co_return names;
}

asio::awaitable<Result<void, KorvaneError>> single_request(std::shared_ptr<SftpClient> sftp, uint8_t type,
                                                          Result<WireWriter> fields, std::string_view what) {
  if (!fields) co_return Err{sftp_error(what, fields.error())};
  auto done = co_await sftp->status_request(type, fields->take());
  if (!done) co_return Err{sftp_error(what, done.error())};
  co_return Result<void, KorvaneError>{};
}

// Where a write goes: the file it replaces (with the mode and owner to keep)
// or, when there is nothing to protect, the path itself.
struct WriteTarget {
  std::string path;
  bool replace = false;      // write beside it and rename over it
  sftp::Attrs keep;          // the replaced file's mode and owner
};

asio::awaitable<WriteTarget> write_target(SftpClient& sftp, const std::string& path) {
  WriteTarget target{path, false, {}};
  if (path.empty() || path.back() == '/') co_return target;
  auto found = co_await sftp.stat(path, false);
  if (!found) co_return target;  // the open reports what is wrong
  if (!*found) {
    target.replace = true;  // a new file: it appears only once complete
    co_return target;
  }
  if ((*found)->file_type() == sftp::kTypeSymlink) {
    // The file the link names is replaced; the link stays.
    auto resolved = co_await sftp.real_path(path);
    if (!resolved) co_return target;
    auto linked = co_await sftp.stat(*resolved, false);
    if (!linked || !*linked) co_return target;
    target.path = std::move(*resolved);
    found = std::move(linked);
  }
  if ((*found)->file_type() != sftp::kTypeRegular) co_return target;
  target.replace = true;
  target.keep.permissions = *(*found)->permissions & 07777;
  target.keep.uid_gid = (*found)->uid_gid;
  co_return target;
}

std::string temporary_beside(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  uint8_t random[6] = {};
  (void)crypto::fill_random(random);
  return fmt::format("{}.{}.korvane-{}", dir, base, to_hex_lower(random));
}

// The plain write: open with truncation, write, close. A failure part-way
// leaves the file truncated or partly written.
asio::awaitable<Result<void, KorvaneError>> write_in_place(SftpClient& sftp, const std::string& path,
                                                          std::shared_ptr<const Bytes> data) {
  auto handle = co_await sftp.open_file(path, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate);
  if (!handle) co_return Err{sftp_error("Failed to create file", handle.error())};
  auto written = co_await sftp.write(*handle, std::move(data));
  if (!written) {
    sftp.close_detached(std::move(*handle));
    co_return Err{sftp_error("Failed to write file", written.error())};
  }
  auto closed = co_await sftp.close(std::move(*handle));
  if (!closed) co_return Err{sftp_error("Failed to close file", closed.error())};
  co_return Result<void, KorvaneError>{};
}

asio::awaitable<void> remove_quietly(SftpClient& sftp, const std::string& path) {
  (void)co_await path_request(sftp, sftp::kRemove, sftp::path_fields(path));
}

// Writes to a new file beside the target and renames it over the target.
// Absent when the new file could not be made as the target's twin (no room
// in the directory for us, an owner we cannot give it): the caller then
// writes in place.
asio::awaitable<std::optional<Result<void, KorvaneError>>> write_replacing(SftpClient& sftp, const WriteTarget& target,
                                                                          std::shared_ptr<const Bytes> data) {
  using Outcome = std::optional<Result<void, KorvaneError>>;
  std::string temporary = temporary_beside(target.path);
  auto handle = co_await sftp.open_file(temporary, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive);
  if (!handle) co_return Outcome{};
  if (target.keep.permissions || target.keep.uid_gid) {
    WireWriter fields;
    fields.string(handle->span());
    sftp::write_attrs(fields, target.keep);
    if (!co_await sftp.status_request(sftp::kFsetstat, fields.take())) {
      sftp.close_detached(std::move(*handle));
      co_await remove_quietly(sftp, temporary);
      co_return Outcome{};
    }
  }
  auto written = co_await sftp.write(*handle, std::move(data));
  if (!written) {
    sftp.close_detached(std::move(*handle));
    co_await remove_quietly(sftp, temporary);
    co_return Outcome{Err{sftp_error("Failed to write file", written.error())}};
  }
  auto closed = co_await sftp.close(std::move(*handle));
  if (!closed) {
    co_await remove_quietly(sftp, temporary);
    co_return Outcome{Err{sftp_error("Failed to close file", closed.error())}};
  }
  if (sftp.offers("posix-rename@openssh.com", "1")) {
    auto fields = sftp::path_fields(temporary, target.path);
    Result<void> renamed = fields ? co_await sftp.extended("posix-rename@openssh.com", fields->take())
                                  : Err{std::move(fields.error())};
    if (!renamed) {
      co_await remove_quietly(sftp, temporary);
      co_return Outcome{Err{sftp_error("Failed to rename", renamed.error())}};
    }
    co_return Outcome{Result<void, KorvaneError>{}};
  }
  // A version-3 rename does not replace: the original goes first.
  auto removed = co_await path_request(sftp, sftp::kRemove, sftp::path_fields(target.path));
  auto renamed = co_await path_request(sftp, sftp::kRename, sftp::path_fields(temporary, target.path));
  if (!renamed) {
    // With the original gone, the new content is all there is: it stays.
    if (removed) co_return Outcome{Err{sftp_error("Failed to rename", renamed.error() + " (the new content is in " + temporary + ")")}};
    co_await remove_quietly(sftp, temporary);
    co_return Outcome{Err{sftp_error("Failed to rename", renamed.error())}};
  }
  co_return Outcome{Result<void, KorvaneError>{}};
}

}  // namespace

asio::awaitable<Result<void, KorvaneError>> SshSession::open_sftp() {
  if (!handle_) co_return Err{KorvaneError::sftp("Not connected")};
  auto opened = co_await SftpClient::open(handle_);
  if (!opened) co_return Err{std::move(opened.error())};
  sftp_ = std::move(*opened);
  log::info(kTarget, "SFTP session opened successfully");
  co_return Result<void, KorvaneError>{};
}

Result<std::shared_ptr<SftpClient>, KorvaneError> SshSession::sftp_handle() const {
  if (!sftp_) return Err{KorvaneError::sftp("SFTP not initialized")};
  return sftp_;
}

asio::awaitable<Result<std::vector<FileEntry>, KorvaneError>> SshSession::sftp_list_dir(std::shared_ptr<SftpClient> sftp,
                                                                                       std::string path) {
  Result<std::vector<sftp::Name>, ListingFailure> names = Err{ListingFailure{}};
  for (int attempt = 1; attempt <= kListAttempts; ++attempt) {
    names = co_await read_directory(*sftp, path);
    if (names || names.error().final || attempt == kListAttempts) break;
    asio::steady_timer pause(co_await asio::this_coro::executor, kListRetryPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (!names) co_return Err{sftp_error("Failed to read directory", names.error().text)};
  std::vector<FileEntry> entries;
  entries.reserve(names->size());
  for (const auto& name : *names) {
    if (name.filename == "." || name.filename == "..") continue;
    entries.push_back(make_file_entry(path, name));
  }
  sort_file_entries(entries);
  co_return entries;
}

asio::awaitable<Result<std::string, KorvaneError>> SshSession::sftp_pwd(std::shared_ptr<SftpClient> sftp) {
  auto path = co_await sftp->real_path(".");
  if (!path) co_return Err{sftp_error("Failed to get current directory", path.error())};
  co_return utf8_lossy(*path);
}

asio::awaitable<Result<Bytes, KorvaneError>> SshSession::sftp_read_file_capped(std::shared_ptr<SftpClient> sftp,
                                                                             std::string path, uint64_t cap) {
  auto handle = co_await sftp->open_file(path, sftp::kOpenRead);
  if (!handle) co_return Err{sftp_error("Failed to open file", handle.error())};
  // The count read is the test: a size asked for first could be stale.
  auto bytes = co_await sftp->read(*handle, 0, cap + 1);
  sftp->close_detached(std::move(*handle));
  if (!bytes) co_return Err{sftp_error("Failed to read file", bytes.error())};
  if (bytes->size() > cap) {
    co_return Err{KorvaneError::sftp(fmt::format("File is too large to open in memory (over {} MB).", cap >> 20))};
  }
  co_return std::move(*bytes);
}

asio::awaitable<Result<Bytes, KorvaneError>> SshSession::sftp_read_range(std::shared_ptr<SftpClient> sftp,
                                                                       std::string path, uint64_t offset,
                                                                       uint64_t length) {
  auto handle = co_await sftp->open_file(path, sftp::kOpenRead);
  if (!handle) co_return Err{sftp_error("Failed to open file", handle.error())};
  if (length > kSftpRangeCap) {
    sftp->close_detached(std::move(*handle));
    co_return Err{KorvaneError::sftp("Requested range is too large.")};
  }
  auto bytes = co_await sftp->read(*handle, offset, length);
  sftp->close_detached(std::move(*handle));
  if (!bytes) co_return Err{sftp_error("Failed to read", bytes.error())};
  co_return std::move(*bytes);
}

asio::awaitable<Result<void, KorvaneError>> SshSession::sftp_write_file(std::shared_ptr<SftpClient> sftp,
                                                                      std::string path, Bytes data) {
  auto content = std::make_shared<const Bytes>(std::move(data));
  WriteTarget target = co_await write_target(*sftp, path);
  if (target.replace) {
    if (auto replaced = co_await write_replacing(*sftp, target, content)) co_return std::move(*replaced);
  }
  co_return co_await write_in_place(*sftp, path, content);
}

asio::awaitable<Result<void, KorvaneError>> SshSession::sftp_mkdir(std::shared_ptr<SftpClient> sftp, std::string path) {
  auto fields = sftp::path_fields(path);
  if (fields) sftp::write_attrs(*fields, {});
  co_return co_await single_request(std::move(sftp), sftp::kMkdir, std::move(fields), "Failed to create directory");
}

asio::awaitable<Result<void, KorvaneError>> SshSession::sftp_rename(std::shared_ptr<SftpClient> sftp,
                                                                  std::string old_path, std::string new_path) {
  co_return co_await single_request(std::move(sftp), sftp::kRename, sftp::path_fields(old_path, new_path),
                                    "Failed to rename");
}

asio::awaitable<Result<void, KorvaneError>> SshSession::sftp_remove_dir(std::shared_ptr<SftpClient> sftp,
                                                                      std::string path) {
  co_return co_await single_request(std::move(sftp), sftp::kRmdir, sftp::path_fields(path), "Failed to remove directory");
}

asio::awaitable<Result<void, KorvaneError>> SshSession::sftp_remove_file(std::shared_ptr<SftpClient> sftp,
                                                                       std::string path) {
  co_return co_await single_request(std::move(sftp), sftp::kRemove, sftp::path_fields(path), "Failed to remove file");
}

}  // namespace korvane::ssh
