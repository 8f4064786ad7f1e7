// The in-memory register of the user's SSH keys and of which of them are
// unlocked now. Nothing here is ever written to disk.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models.h"
#include "util/result.h"

namespace korvane::key_cache {

inline constexpr int64_t kDefaultCacheTimeoutSecs = 1800;

struct UnlockedKey {
  std::string private_key;  // exactly as given to unlock (an encrypted key stays encrypted)
  std::optional<std::string> passphrase;
  int64_t unlocked_at = 0;  // whole Unix seconds

  UnlockedKey(std::string key, std::optional<std::string> pass, int64_t at);
  UnlockedKey(UnlockedKey&&) = default;
  UnlockedKey& operator=(UnlockedKey&&) = default;
  // The secret texts are wiped when an entry goes away.
  ~UnlockedKey();
};

// Not synchronised: callers hold SharedKeyStore::mutex (shared for queries).
// The record flag `is_unlocked` follows `unlocked_` only through these
// operations: an id may be unlocked without a record, and a record added
// again over an unlocked id says "not unlocked" until the next unlock.
class AgentKeyStore {
 public:
  void add_key(FfiAgentKey record);
  std::optional<FfiAgentKey> get_key(const std::string& id) const;
  std::vector<FfiAgentKey> list_keys() const;
  void remove_key(const std::string& id);
  // Decodes the key (with the passphrase when given); on success keeps the
  // texts unchanged with the current time. Fails with "Failed to unlock key: {}".
  Result<void> unlock_key(const std::string& id, std::string private_key, std::optional<std::string> passphrase);
  void lock_key(const std::string& id);
  void lock_all();
  void clear();
  // Forgets passphrase-unlocked keys at least the timeout old; the count.
  size_t expire_keys();

  bool is_unlocked(const std::string& id) const { return unlocked_.contains(id); }
  std::optional<std::string> unlocked_key(const std::string& id) const;
  std::optional<std::string> unlocked_key_passphrase(const std::string& id) const;
  // (private key, passphrase) of every unlocked entry named in `ids`, in
  // the map's order.
  std::vector<std::pair<std::string, std::optional<std::string>>> unlocked_keys(
      const std::vector<std::string>& ids) const;

  int64_t cache_timeout_secs() const { return cache_timeout_secs_; }
  void set_cache_timeout_secs(int64_t secs) { cache_timeout_secs_ = secs; }

 private:
  void mark_locked(const std::string& id);

  std::unordered_map<std::string, FfiAgentKey> keys_;
  std::unordered_map<std::string, UnlockedKey> unlocked_;
  int64_t cache_timeout_secs_ = kDefaultCacheTimeoutSecs;
};

struct SharedKeyStore {
  std::shared_mutex mutex;
  AgentKeyStore store;
};

// The process-wide store, created on first use.
SharedKeyStore& agent_key_store();

}  // namespace korvane::key_cache
