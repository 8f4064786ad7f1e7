// An SFTP version 3 client on a session channel of a Connection.
//
// Like every other channel, the SFTP channel belongs to the connection's
// owner thread: requests are framed and queued there (Connection::write),
// replies are read there from the channel's data events and matched to
// their requests by id. Any number of requests may be in flight from any
// number of callers; none of them holds up the connection's other channels
// (a shell's output keeps flowing during a listing or a transfer).
//
// Whole reads and writes are pipelined: several requests are outstanding at
// once, so a transfer is bound by the link and the cipher rather than by
// round trips. Each READ asks for 32 KiB, the size every server must
// accept, or as much as a server that states its limits
// (limits@openssh.com) accepts, up to 255 KiB: fewer, larger requests cost
// both ends less. A WRITE carries at most 32 KiB, and an upload keeps only
// about a round trip's worth unacknowledged: data queued at the server costs
// it more than the requests (see Upload in sftp_client.cpp).
//
// Errors are texts: the server's status message for a refused request,
// "connection closed" or "SFTP channel closed" when the channel went away.
// A reply that answers no request sent is a broken stream: it fails every
// request waiting and every later one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "ssh/connection.h"
#include "ssh/sftp_protocol.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::ssh {

// How long the server may take to answer the SFTP handshake.
inline constexpr std::chrono::seconds kSftpHandshakeTimeout{15};

// A reply: its packet type and what follows the request id.
struct SftpReply {
  uint8_t type = 0;
  Bytes body;
};

class SftpClient {
 public:
  // Opens a session channel, requests the "sftp" subsystem and runs the
  // version handshake, which must be answered within kSftpHandshakeTimeout.
  // Errors (KorvaneError::Sftp): "Failed to open channel: {}", "Failed to
  // request sftp subsystem: {}", "Failed to create SFTP session: {}".
  static boost::asio::awaitable<Result<std::shared_ptr<SftpClient>, KorvaneError>> open(
      std::shared_ptr<Connection> connection);
  // Closes the channel.
  ~SftpClient();
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  const std::shared_ptr<Connection>& connection() const { return connection_.connection(); }
  // True when the server announced the extension (name and version text).
  bool offers(std::string_view name, std::string_view version) const;

  // One request (`fields` follow the id) and its reply, whatever its type.
  boost::asio::awaitable<Result<SftpReply>> request(uint8_t type, Bytes fields);

  // Requests whose reply is a STATUS: success for code 0, else its text.
  boost::asio::awaitable<Result<void>> status_request(uint8_t type, Bytes fields);
  // The same, for the EXTENDED request `name` with its own fields.
  boost::asio::awaitable<Result<void>> extended(std::string_view name, Bytes fields);

  // OPEN or OPENDIR: the server's handle.
  boost::asio::awaitable<Result<Bytes>> open_file(std::string_view path, uint32_t flags,
                                                  const sftp::Attrs& attrs = {});
  boost::asio::awaitable<Result<Bytes>> open_dir(std::string_view path);
  // CLOSE, waiting for the answer.
  boost::asio::awaitable<Result<void>> close(Bytes handle);
  // CLOSE without waiting: the reply is dropped.
  void close_detached(Bytes handle);
  // READDIR: one batch of names, or none at the end of the directory.
  boost::asio::awaitable<Result<std::optional<std::vector<sftp::Name>>>> read_dir(const Bytes& handle);
  // LSTAT or STAT: the attributes, or none when there is no such file.
  boost::asio::awaitable<Result<std::optional<sftp::Attrs>>> stat(std::string_view path, bool follow_links);
  // REALPATH: the first name of the reply.
  boost::asio::awaitable<Result<std::string>> real_path(std::string_view path);

  // The file's bytes from `offset` up to its end, but no more than `limit`.
  boost::asio::awaitable<Result<Bytes>> read(const Bytes& handle, uint64_t offset, uint64_t limit);
  // Writes all of `data` from position 0.
  boost::asio::awaitable<Result<void>> write(const Bytes& handle, std::shared_ptr<const Bytes> data);

  struct Core;

 private:
  SftpClient(std::shared_ptr<Connection> connection, std::shared_ptr<Core> core);
  boost::asio::awaitable<void> adopt_limits();

  ConnectionUse connection_;  // an SFTP session leaves its connection shared
  std::shared_ptr<Core> core_;
  std::map<std::string, std::string, std::less<>> extensions_;
  uint32_t read_size_;   // what one READ asks for
  uint32_t write_size_;  // what one WRITE carries
};

}  // namespace korvane::ssh
