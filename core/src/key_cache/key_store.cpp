/*
 * Implements the key store with two maps: keys_ holds the list's records and unlocked_ holds the
 * secret texts of unlocked keys, so locking a key drops only its secret. An UnlockedKey wipes its
 * texts with OPENSSL_cleanse when it is destroyed. Copies handed out by the getters belong to the
 * caller, who must wipe them, as key_agent's start does.
 */
#include "key_cache/key_store.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>

#include "ssh_keys/private_key.h"
#include "util/process_wide.h"

namespace korvane::key_cache {

namespace {

// Wall-clock seconds, the same clock unlocked_at is stamped with, so expiry follows changes to the
// system clock.
int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

}  // namespace

UnlockedKey::UnlockedKey(std::string key, std::optional<std::string> pass, int64_t at)
    : private_key(std::move(key)), passphrase(std::move(pass)), unlocked_at(at) {}

UnlockedKey::~UnlockedKey() {
  wipe(private_key);
  if (passphrase) wipe(*passphrase);
}

void AgentKeyStore::add_key(FfiAgentKey record) {
  std::string id = record.id;
  keys_.insert_or_assign(std::move(id), std::move(record));
}

std::optional<FfiAgentKey> AgentKeyStore::get_key(const std::string& id) const {
  auto it = keys_.find(id);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

std::vector<FfiAgentKey> AgentKeyStore::list_keys() const {
  std::vector<FfiAgentKey> out;
  out.reserve(keys_.size());
  for (const auto& [id, record] : keys_) out.push_back(record);
  return out;
}

void AgentKeyStore::remove_key(const std::string& id) {
  keys_.erase(id);
  unlocked_.erase(id);
}

Result<void> AgentKeyStore::unlock_key(const std::string& id, std::string private_key,
                                       std::optional<std::string> passphrase) {
  std::optional<std::string_view> pass;
  if (passphrase) pass = *passphrase;
  // Decoding first means a text is kept only if it opens with this passphrase; a failed unlock
  // leaves the id's earlier unlocked entry in place.
  auto decoded = ssh_keys::decode_private_key(private_key, pass);
  if (!decoded.ok()) return Err{"Failed to unlock key: " + decoded.error().message};
  unlocked_.insert_or_assign(id, UnlockedKey(std::move(private_key), std::move(passphrase), now_secs()));
  // The record takes the decoded algorithm as its type. An id with no record is still unlocked.
  if (auto it = keys_.find(id); it != keys_.end()) {
    it->second.is_unlocked = true;
    it->second.key_type = decoded->algorithm;
  }
  return {};
}

void AgentKeyStore::mark_locked(const std::string& id) {
  if (auto it = keys_.find(id); it != keys_.end()) it->second.is_unlocked = false;
}

void AgentKeyStore::lock_key(const std::string& id) {
  unlocked_.erase(id);
  mark_locked(id);
}

void AgentKeyStore::lock_all() {
  unlocked_.clear();
  for (auto& [id, record] : keys_) record.is_unlocked = false;
}

void AgentKeyStore::clear() {
  keys_.clear();
  unlocked_.clear();
}

size_t AgentKeyStore::expire_keys() {
  // A timeout of zero or less turns expiry off.
  if (cache_timeout_secs_ <= 0) return 0;
  int64_t now = now_secs();
  std::vector<std::string> expired;
  for (const auto& [id, key] : unlocked_) {
    // Only passphrase-unlocked keys expire. With the default 1800 s, a key unlocked at t=1000
    // expires at any call from t=2800 on. Ids are gathered first because lock_key erases from the
    // map being walked.
    if (key.passphrase && now - key.unlocked_at >= cache_timeout_secs_) expired.push_back(id);
  }
  for (const auto& id : expired) lock_key(id);
  return expired.size();
}

std::optional<std::string> AgentKeyStore::unlocked_key(const std::string& id) const {
  auto it = unlocked_.find(id);
  if (it == unlocked_.end()) return std::nullopt;
  return it->second.private_key;
}

std::optional<std::string> AgentKeyStore::unlocked_key_passphrase(const std::string& id) const {
  auto it = unlocked_.find(id);
  if (it == unlocked_.end()) return std::nullopt;
  return it->second.passphrase;
}

std::vector<std::pair<std::string, std::optional<std::string>>> AgentKeyStore::unlocked_keys(
    const std::vector<std::string>& ids) const {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const auto& [id, key] : unlocked_) {
    // Each entry is a linear search over `ids`; a duplicate or unknown id adds nothing.
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) out.emplace_back(key.private_key, key.passphrase);
  }
  return out;
}

SharedKeyStore& agent_key_store() { return process_wide<SharedKeyStore>(); }

}  // namespace korvane::key_cache
