// One SSH session: a host, and once connected the signed-in connection (and
// the jump-host connection it runs through). The api layer's session table
// and the MCP server's session store own these.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "error.h"
#include "models.h"
#include "ssh/peer.h"
#include "ssh/connection.h"
#include "ssh/file_entry.h"
#include "ssh/forwards.h"
#include "ssh/host.h"
#include "ssh/sftp_client.h"
#include "ssh/shell_output.h"
#include "system_stats/stats_state.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::ssh {

// The most sftp_read_range reads in one call.
inline constexpr uint64_t kSftpRangeCap = uint64_t{64} << 20;

// The most typed or pasted input that may wait for a server that grants no
// window: far more than any shell reads at once, and a bound on what a
// server that never takes input makes us hold.
inline constexpr size_t kMaxUnsentShellInput = size_t{8} << 20;

// The interactive shell's channel. `channel` is touched on the owner thread
// of `connection` only and is null once the channel is gone.
struct ShellChannel {
  Connection* connection = nullptr;
  ssh_channel channel = nullptr;
  // Written and not yet sent: queued for the owner thread, or waiting there
  // for the server's window.
  std::atomic<size_t> unsent{0};
};

// What a new connection to the session's host is made from.
struct ClientSetup {
  Peer peer;
  ClientConfig config;
  std::string address;  // "host:port"
};

class SshSession {
 public:
  // An IPv6 host written in brackets ("[::1]") is kept without them, and so
  // is a jump host's at connect: the same server and known_hosts line.
  explicit SshSession(SshHost host);

  const SshHost& host() const { return host_; }
  const Uuid& id() const { return id_; }
  std::string id_text() const { return uuid_text(id_); }
  bool connected() const { return connected_; }
  const std::shared_ptr<Connection>& handle() const { return handle_; }
  const std::shared_ptr<Connection>& jump_handle() const { return jump_handle_; }
  const std::shared_ptr<ShellOutput>& output() const { return output_; }
  // The statistics sampler's state; touched under the session table's lock.
  StatsState& stats() { return stats_; }
  const std::shared_ptr<RemoteForwards>& remote_forwards() const { return remote_forwards_; }

  ClientSetup build_client_setup() const;

  // Connects (directly or through `jump`), checks the host key, signs in.
  // On failure the previous connection, if any, stays as it was.
  boost::asio::awaitable<Result<void, KorvaneError>> connect(std::optional<std::string> password,
                                                             std::optional<std::string> private_key,
                                                             std::optional<std::string> passphrase,
                                                             std::optional<FfiJumpConfig> jump);

  // Signs in with keys held by SSH agents (agent_sign_in.h): the built-in
  // agent, then the system's; the preferred key line's key goes first.
  // Gives the offered-key label; on failure the session is unchanged.
  boost::asio::awaitable<Result<std::string, KorvaneError>> connect_agent(std::optional<std::string> preferred_key_line);

  // Stores a connection that was signed in by other means (agent sign-in).
  // A shell of an earlier connection is forgotten: its output never reaches
  // the session again. So is an earlier jump-host connection.
  void adopt(std::shared_ptr<Connection> connection);

  // Opens the interactive shell (environment, pseudo-terminal, shell). Only
  // a shell that opened replaces the current one; after a failure keystrokes
  // still go to the earlier shell, whose output is still delivered.
  boost::asio::awaitable<Result<void, KorvaneError>> open_shell(uint32_t cols, uint32_t rows);
  // Both are queued to the connection's own thread, in call order, and
  // return at once; nothing is sent without a shell. A write fails while
  // more than kMaxUnsentShellInput of earlier ones waits to be sent.
  Result<void, KorvaneError> write_shell(Bytes data);
  void resize_shell(uint32_t cols, uint32_t rows);

  // ---- SFTP ----
  // Opens an SFTP session on the connection and keeps it, replacing an
  // earlier one; a failure leaves the session as it was.
  boost::asio::awaitable<Result<void, KorvaneError>> open_sftp();
  // Keeps an SFTP client that was opened on this session's connection.
  void store_sftp(std::shared_ptr<SftpClient> sftp) { sftp_ = std::move(sftp); }
  // The kept SFTP client, shared: a call keeps the one it took even if it is
  // replaced meanwhile. "SFTP not initialized" when there is none.
  Result<std::shared_ptr<SftpClient>, KorvaneError> sftp_handle() const;

  // The operations on an SFTP client. Each failure is KorvaneError::Sftp
  // with the operation's own message.
  // The directory, sorted (sort_file_entries) without "." and ".."; a read
  // that fails is tried again after 250 ms, three attempts in all. A
  // listing that passes a million entries (or 128 MiB of names) without
  // reaching the directory's end fails at once.
  static boost::asio::awaitable<Result<std::vector<FileEntry>, KorvaneError>> sftp_list_dir(
      std::shared_ptr<SftpClient> sftp, std::string path);
  // The server's absolute form of the SFTP session's starting directory.
  static boost::asio::awaitable<Result<std::string, KorvaneError>> sftp_pwd(std::shared_ptr<SftpClient> sftp);
  // The whole file; more than `cap` bytes fail (after cap + 1 were read).
  static boost::asio::awaitable<Result<Bytes, KorvaneError>> sftp_read_file_capped(std::shared_ptr<SftpClient> sftp,
                                                                                  std::string path, uint64_t cap);
  // Up to `length` bytes from `offset` (at most kSftpRangeCap).
  static boost::asio::awaitable<Result<Bytes, KorvaneError>> sftp_read_range(std::shared_ptr<SftpClient> sftp,
                                                                            std::string path, uint64_t offset,
                                                                            uint64_t length);
  // Creates or replaces the file. An existing regular file is replaced only
  // once the new content is complete (written beside it, then renamed over
  // it, with its mode and owner), so a failed transfer leaves it intact.
  static boost::asio::awaitable<Result<void, KorvaneError>> sftp_write_file(std::shared_ptr<SftpClient> sftp,
                                                                           std::string path, Bytes data);
  static boost::asio::awaitable<Result<void, KorvaneError>> sftp_mkdir(std::shared_ptr<SftpClient> sftp,
                                                                      std::string path);
  static boost::asio::awaitable<Result<void, KorvaneError>> sftp_rename(std::shared_ptr<SftpClient> sftp,
                                                                       std::string old_path, std::string new_path);
  static boost::asio::awaitable<Result<void, KorvaneError>> sftp_remove_dir(std::shared_ptr<SftpClient> sftp,
                                                                           std::string path);
  static boost::asio::awaitable<Result<void, KorvaneError>> sftp_remove_file(std::shared_ptr<SftpClient> sftp,
                                                                            std::string path);

  // True when the session has a connection and that connection has ended.
  bool is_closed() const { return handle_ && handle_->is_closed(); }

  // Sends end-of-file on the shell and the disconnect message on the target,
  // then, once that has gone through it, on the jump host; forgets both
  // connections.
  void disconnect();

 private:
  SshHost host_;
  Uuid id_;
  std::shared_ptr<Connection> handle_;
  std::shared_ptr<Connection> jump_handle_;
  bool connected_ = false;
  std::shared_ptr<ShellOutput> output_ = std::make_shared<ShellOutput>();
  std::shared_ptr<ShellChannel> shell_;
  std::shared_ptr<SftpClient> sftp_;  // on handle_, dropped with it
  StatsState stats_;
  std::shared_ptr<RemoteForwards> remote_forwards_ = std::make_shared<RemoteForwards>();
};

}  // namespace korvane::ssh
