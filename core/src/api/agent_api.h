// The key cache and the built-in SSH agent.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models.h"
#include "util/result.h"

namespace korvane::api {

// ---- key cache (async) ----
// Registers (or replaces) a key's record; never fails.
boost::asio::awaitable<Result<FfiAgentKey>> agent_add_key(std::string id, std::string name, std::string private_key,
                                                          std::optional<std::string> file_path);
boost::asio::awaitable<std::optional<FfiAgentKey>> agent_get_key(std::string id);
boost::asio::awaitable<std::vector<FfiAgentKey>> agent_get_keys();
boost::asio::awaitable<void> agent_remove_key(std::string id);
// "Failed to unlock key: {}" when the key does not decode with the passphrase.
boost::asio::awaitable<Result<void>> agent_unlock_key(std::string id, std::string private_key,
                                                      std::optional<std::string> passphrase);
boost::asio::awaitable<void> agent_lock_key(std::string id);
boost::asio::awaitable<void> agent_lock_all();
boost::asio::awaitable<void> agent_clear();
boost::asio::awaitable<int32_t> agent_expire_keys();
boost::asio::awaitable<bool> agent_is_key_unlocked(std::string id);
boost::asio::awaitable<std::optional<std::string>> agent_get_unlocked_key(std::string id);
boost::asio::awaitable<std::optional<std::string>> agent_get_unlocked_key_passphrase(std::string id);
boost::asio::awaitable<void> agent_set_cache_timeout(int64_t seconds);
boost::asio::awaitable<int64_t> agent_get_cache_timeout();

// ---- built-in agent ----
// Serves exactly the unlocked keys named (async).
boost::asio::awaitable<Result<void>> start_key_agent(std::vector<std::string> key_ids);
bool is_key_agent_running();
// The built-in agent's socket path (whether or not it is running).
std::string key_agent_endpoint();

// ---- key files (pool) ----
// Whether a passphrase protects the private key text.
bool agent_is_key_encrypted(std::string private_key);

// The private-key files found in ~/.ssh, described for the key list.
Result<std::vector<FfiDiscoveredKey>> agent_scan_ssh_directory();

}  // namespace korvane::api
