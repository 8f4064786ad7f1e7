/*
 * Exposes SFTP operations on SSH sessions held in the process-wide session table, and turns their
 * typed errors into display strings. sftp_open copies the session's connection out of the table,
 * runs the SFTP handshake with no table access held, and then stores the new client on the
 * session. Every other call first gets the session's SFTP client through session_sftp and then
 * awaits the matching static SshSession operation with it, so no table access is held across
 * network I/O. Lookup errors are already strings and pass through unchanged, while operation
 * errors go through shown.
 */
#include "api/sftp_api.h"

#include "ssh/ssh_sessions.h"
#include "log.h"
#include "ssh/session.h"

namespace korvane::api {

using ssh::SshSessions;
using ssh::kSessionNotFound;

namespace asio = boost::asio;
using ssh::SshSession;

namespace {

// Copies a file entry into the record the GUI receives and adds the permission bits as text beside
// the raw bits. The entry is taken by value, so its name, path, owner and group are moved rather
// than copied.
FfiFileEntry to_ffi(ssh::FileEntry e) {
  std::string text = ssh::format_permissions(e.permissions);
  return FfiFileEntry{std::move(e.name), std::move(e.path), e.is_dir,           e.is_symlink,
                      e.size,            e.permissions,     std::move(text),    e.modified,
                      std::move(e.owner), std::move(e.group)};
}

// The display text of a failed operation, or nothing.
template <class T>
Result<T> shown(Result<T, KorvaneError> r) {
  if (!r) return Err{r.error().to_string()};
  // The if constexpr is needed because a void result has no value to dereference.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

}  // namespace

// The handshake runs without the table's lock, so a server that is slow to
// answer holds up no other call; the session is looked up again to keep the
// new SFTP session, which only a session still on that connection takes.
asio::awaitable<Result<void>> sftp_open(std::string session_id) {
  // This first lookup fails with the not-found text for an unknown id, or with an SFTP error when
  // the session has no connection. On success it copies out a shared pointer to the connection,
  // which keeps the connection usable through the handshake outside the table.
  auto connection = SshSessions::get().with_session(
      session_id, [](SshSession* session) -> Result<std::shared_ptr<ssh::Connection>> {
        if (!session) return Err{std::string(kSessionNotFound)};
        if (!session->handle()) return Err{KorvaneError::sftp("Not connected").to_string()};
        return session->handle();
      });
  // Lookup errors are already display strings, so they are moved through as they are.
  if (!connection) co_return Err{std::move(connection.error())};
  auto opened = co_await ssh::SftpClient::open(*connection);
  if (!opened) co_return Err{opened.error().to_string()};
  auto stored = SshSessions::get().with_session(session_id, [&](SshSession* session) -> Result<void> {
    if (!session) return Err{std::string(kSessionNotFound)};
    // This is a pointer comparison. If a reconnect replaced the handle during the handshake, the
    // client opened on the old connection is not stored and is destroyed when this returns.
    if (session->handle() != *connection) {
      return Err{KorvaneError::sftp("Failed to create SFTP session: the session reconnected meanwhile").to_string()};
    }
    session->store_sftp(std::move(*opened));
    return {};
  });
  // The log line is written only when the client was stored.
  if (stored) log::info("korvane_core::ssh", "SFTP session opened successfully");
  co_return stored;
}

// Entries are converted in the order the listing returned them, and reserve sizes the output once
// for the known count. An empty directory yields an empty vector, not an error.
asio::awaitable<Result<std::vector<FfiFileEntry>>> sftp_list_dir(std::string session_id, std::string path) {
  auto sftp = SshSessions::get().session_sftp(session_id);
  if (!sftp) co_return Err{std::move(sftp.error())};
  auto entries = co_await SshSession::sftp_list_dir(std::move(*sftp), std::move(path));
  if (!entries) co_return Err{entries.error().to_string()};
  std::vector<FfiFileEntry> out;
  out.reserve(entries->size());
  for (auto& e : *entries) out.push_back(to_ffi(std::move(e)));
  co_return out;
}

asio::awaitable<Result<std::string>> sftp_pwd(std::string session_id) {
  auto sftp = SshSessions::get().session_sftp(session_id);
  if (!sftp) co_return Err{std::move(sftp.error())};
  co_return shown(co_await SshSession::sftp_pwd(std::move(*sftp)));
}

asio::awaitable<Result<Bytes>> sftp_read_file(std::string session_id, std::string path) {
  auto sftp = SshSessions::get().session_sftp(session_id);
  if (!sftp) co_return Err{std::move(sftp.error())};
  // Reads at most kSftpReadCap bytes, which is 128 << 20 = 134217728 (128 MiB);
  // sftp_read_file_capped decides what happens to a larger file.
  co_return shown(co_await SshSession::sftp_read_file_capped(std::move(*sftp), std::move(path), kSftpReadCap));
}

asio::awaitable<Result<Bytes>> sftp_read_range(std::string session_id, std::string path, uint64_t offset,
                                               uint64_t length) {
  auto sftp = SshSessions::get().session_sftp(session_id);
  if (!sftp) co_return Err{std::move(sftp.error())};
  // Offset and length are passed on unchanged; no range is checked at this level.
  co_return shown(co_await SshSession::sftp_read_range(std::move(*sftp), std::move(path), offset, length));
}

asio::awaitable<Result<void>> sftp_write_file(std::string session_id, std::string path, Bytes data) {
  auto sftp = SshSessions::get().session_sftp(session_id);
  if (!sftp) co_return Err{std::move(sftp.error())};
  // The data buffer is moved into the operation, so the caller's copy is not kept here.
  co_return shown(co_await SshSession::sftp_write_file(std::move(*sftp), std::move(path), std::move(data)));
}

asio::awaitable<Result<void>> sftp_mkdir(std::string session_id, std::string path) {
  auto sftp = SshSessions::get().session_sftp(session_id);
  if (!sftp) co_return Err{std::move(sftp.error())};
  co_return shown(co_await SshSession::sftp_mkdir(std::move(*sftp), std::move(path)));
}

asio::awaitable<Result<void>> sftp_rename(std::string session_id, std::string old_path, std::string new_path) {
  auto sftp = SshSessions::get().session_sftp(session_id);
  if (!sftp) co_return Err{std::move(sftp.error())};
  co_return shown(co_await SshSession::sftp_rename(std::move(*sftp), std::move(old_path), std::move(new_path)));
}

asio::awaitable<Result<void>> sftp_remove_dir(std::string session_id, std::string path) {
  auto sftp = SshSessions::get().session_sftp(session_id);
  if (!sftp) co_return Err{std::move(sftp.error())};
  co_return shown(co_await SshSession::sftp_remove_dir(std::move(*sftp), std::move(path)));
}

asio::awaitable<Result<void>> sftp_remove_file(std::string session_id, std::string path) {
  auto sftp = SshSessions::get().session_sftp(session_id);
  if (!sftp) co_return Err{std::move(sftp.error())};
  co_return shown(co_await SshSession::sftp_remove_file(std::move(*sftp), std::move(path)));
}

}  // namespace korvane::api
