// The built-in SSH agent: started (and brought in line with the app's keys)
// by start_key_agent, served on the runtime until the process ends. Every
// key the app loads carries the confirm constraint, and confirm() lets it
// sign only while it is among the keys the last start named, so a key
// taken out of the app signs nothing even if removing it from the agent
// failed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <set>
#include <string>
#include <vector>

#include "ssh_keys/key.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::key_agent {

// Binds the socket unless it is listening already (the first call, or one
// after its accept loop ended), then makes the agent hold exactly the
// decodable unlocked keys of the key cache named in `key_ids` (plus any
// certificates that were there). Succeeds only if a client can then reach
// the agent; else "cannot connect to own agent socket: <the system's
// text>" (the socket was removed, the process has no descriptor to spare).
boost::asio::awaitable<Result<void>> start(std::vector<std::string> key_ids);

// Whether a start bound the socket and its accept loop still runs.
bool is_running();

// Allows a signature with a confirm-constrained identity.
bool confirm(const ssh_keys::PrivateKey& key);

// The key's public blob; empty when it cannot be encoded.
Bytes public_key_blob(const ssh_keys::PrivateKey& key);

using BlobSet = std::set<std::vector<uint8_t>>;
void collect_allowed_keys(const std::vector<ssh_keys::PrivateKey>& keys, BlobSet& set);

}  // namespace korvane::key_agent
