// The SSH agent protocol served on a Unix socket: one identity table per
// server, shared by all its clients. Clients change the table through the
// protocol, the app through hold_exactly; a sign request for an identity
// added with the confirm constraint is passed to the confirm hook first.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ssh_keys/key.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::key_agent {

// Requests larger than this close the client's connection.
inline constexpr size_t kMaxRequest = 256 * 1024;

class IdentityTable {
 public:
  using Confirm = std::function<bool(const ssh_keys::PrivateKey&)>;
  explicit IdentityTable(Confirm confirm) : confirm_(std::move(confirm)) {}

  // One request (type byte first) to its answer (type byte first).
  Bytes handle(std::span<const uint8_t> request);

  // Makes `keys` (confirm-constrained, without comment) the table's only
  // plain keys; certificates stay. Keys an agent must refuse are skipped
  // and logged. Fails, changing nothing, while a client has locked it.
  Result<void> hold_exactly(std::vector<ssh_keys::PrivateKey> keys);

 private:
  struct Identity {
    ssh_keys::PrivateKey key;
    Bytes blob;
    std::string comment;
    bool confirm = false;
    std::optional<std::chrono::steady_clock::time_point> expires;
  };

  Bytes list();
  Bytes sign(std::span<const uint8_t> body);
  Bytes add(std::span<const uint8_t> body, bool constrained);
  Bytes remove(std::span<const uint8_t> body);
  Bytes remove_all();
  Bytes lock(std::span<const uint8_t> body);
  Bytes unlock(std::span<const uint8_t> body);
  // Drops identities whose lifetime has passed; mutex held.
  void drop_expired();

  const Confirm confirm_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<const Identity>> identities_;  // in the order added
  // While locked: the salted hash of the locking passphrase.
  std::optional<Bytes> lock_salt_;
  Bytes lock_hash_;
};

// Accepts clients until the listener is closed or fails, serving each on a
// task of its own; an accept that fails for want of descriptors or memory
// is tried again after a pause, so the agent serves again once they are
// free. Connections from another user (other than root) are closed at once.
boost::asio::awaitable<void> serve(boost::asio::local::stream_protocol::acceptor listener,
                                   std::shared_ptr<IdentityTable> table);

}  // namespace korvane::key_agent
