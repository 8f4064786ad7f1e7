/*
 * Exposes a shared key store and the built-in SSH agent as async calls. Each store call hands a
 * lambda to read_store or write_store, which lock the store's shared mutex on the blocking pool
 * through run_blocking. Readers take it shared and get only a const store; writers take it
 * exclusively. Adding a key describes the key on the pool first, then takes the write lock only to
 * insert the record. Agent control, encryption checks and directory scanning are forwarded
 * directly to key_agent, ssh_keys and key_cache.
 */
#include "api/agent_api.h"

#include <mutex>
#include <shared_mutex>

#include "key_cache/key_files.h"
#include "key_cache/key_store.h"
#include "async/blocking.h"
#include "key_agent/endpoint.h"
#include "key_agent/key_agent.h"
#include "ssh_keys/private_key.h"
#include "text_helpers.h"

namespace korvane::api {

namespace {

using key_cache::AgentKeyStore;

// Unlocking decodes the key under the write lock, which may take a while
// for a strong passphrase; the store's lock is therefore only ever waited
// for on the blocking pool, never on a runtime thread.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, const AgentKeyStore&>> read_store(F f) {
  // The job takes ownership of f and is mutable so f can be called through a non-const reference,
  // matching the F& in the return type.
  auto job = [f = std::move(f)]() mutable {
    auto& shared = key_cache::agent_key_store();
    std::shared_lock lock(shared.mutex);
    // The const cast means f can reach only const members of the store while other readers may
    // hold the same shared lock.
    return f(static_cast<const AgentKeyStore&>(shared.store));
  };
  co_return co_await run_blocking(std::move(job));
}

// Same pattern as read_store, but with an exclusive lock, and f gets the mutable store.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, AgentKeyStore&>> write_store(F f) {
  auto job = [f = std::move(f)]() mutable {
    auto& shared = key_cache::agent_key_store();
    std::unique_lock lock(shared.mutex);
    return f(shared.store);
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace

boost::asio::awaitable<Result<FfiAgentKey>> agent_add_key(std::string id, std::string name, std::string private_key,
                                                          std::optional<std::string> file_path) {
  // Reading the ".pub" file and the trial decoding happen before the lock.
  auto describe = [&] { return key_cache::describe_key_file(id, name, private_key, file_path); };
  FfiAgentKey record = co_await run_blocking(describe);
  // The record built on the pool is inserted, then copied out as the call's result, so the caller
  // sees the same description that was stored.
  auto add = [&record](AgentKeyStore& store) {
    store.add_key(record);
    return record;
  };
  co_return co_await write_store(add);
}

boost::asio::awaitable<std::optional<FfiAgentKey>> agent_get_key(std::string id) {
  auto get = [&id](const AgentKeyStore& store) { return store.get_key(id); };
  co_return co_await read_store(get);
}

boost::asio::awaitable<std::vector<FfiAgentKey>> agent_get_keys() {
  co_return co_await read_store([](const AgentKeyStore& store) { return store.list_keys(); });
}

boost::asio::awaitable<void> agent_remove_key(std::string id) {
  auto remove = [&id](AgentKeyStore& store) { store.remove_key(id); };
  co_await write_store(remove);
}

boost::asio::awaitable<Result<void>> agent_unlock_key(std::string id, std::string private_key,
                                                      std::optional<std::string> passphrase) {
  // Key text and passphrase are moved into unlock_key; this is safe because the lambda runs once.
  // Any failure comes back as the Result.
  auto unlock = [&](AgentKeyStore& store) { return store.unlock_key(id, std::move(private_key), std::move(passphrase)); };
  co_return co_await write_store(unlock);
}

boost::asio::awaitable<void> agent_lock_key(std::string id) {
  auto lock = [&id](AgentKeyStore& store) { store.lock_key(id); };
  co_await write_store(lock);
}

boost::asio::awaitable<void> agent_lock_all() {
  co_await write_store([](AgentKeyStore& store) { store.lock_all(); });
}

boost::asio::awaitable<void> agent_clear() {
  co_await write_store([](AgentKeyStore& store) { store.clear(); });
}

boost::asio::awaitable<int32_t> agent_expire_keys() {
  // The store's count of expired keys is narrowed to int32_t for the return type.
  co_return co_await write_store([](AgentKeyStore& store) { return static_cast<int32_t>(store.expire_keys()); });
}

boost::asio::awaitable<bool> agent_is_key_unlocked(std::string id) {
  auto query = [&id](const AgentKeyStore& store) { return store.is_unlocked(id); };
  co_return co_await read_store(query);
}

boost::asio::awaitable<std::optional<std::string>> agent_get_unlocked_key(std::string id) {
  auto query = [&id](const AgentKeyStore& store) { return store.unlocked_key(id); };
  co_return co_await read_store(query);
}

boost::asio::awaitable<std::optional<std::string>> agent_get_unlocked_key_passphrase(std::string id) {
  auto query = [&id](const AgentKeyStore& store) { return store.unlocked_key_passphrase(id); };
  co_return co_await read_store(query);
}

boost::asio::awaitable<void> agent_set_cache_timeout(int64_t seconds) {
  auto set = [seconds](AgentKeyStore& store) { store.set_cache_timeout_secs(seconds); };
  co_await write_store(set);
}

boost::asio::awaitable<int64_t> agent_get_cache_timeout() {
  co_return co_await read_store([](const AgentKeyStore& store) { return store.cache_timeout_secs(); });
}

boost::asio::awaitable<Result<void>> start_key_agent(std::vector<std::string> key_ids) {
  co_return co_await key_agent::start(std::move(key_ids));
}

bool is_key_agent_running() { return key_agent::is_running(); }

std::string key_agent_endpoint() { return key_agent::endpoint(); }

bool agent_is_key_encrypted(std::string private_key) { return ssh_keys::is_private_key_encrypted(private_key); }

Result<std::vector<FfiDiscoveredKey>> agent_scan_ssh_directory() {
  auto files = key_cache::scan_ssh_directory();
  // A scan failure is passed on unchanged, and no partial list is returned.
  if (!files) return Err(files.error());
  std::vector<FfiDiscoveredKey> keys;
  for (const auto& file : *files) {
    // utf8_lossy turns the path and name into UTF-8 strings for the returned entry.
    std::string path = utf8_lossy(file.path);
    std::string name = utf8_lossy(file.name);
    // The file name is used as both the id and the name. Here describe_key_file runs on the
    // calling thread, not on the pool.
    FfiAgentKey record = key_cache::describe_key_file(name, name, file.text, path);
    FfiDiscoveredKey key{.path = std::move(path),
                         .name = std::move(name),
                         .key_type = std::move(record.key_type),
                         .is_encrypted = record.is_encrypted,
                         .public_key = std::nullopt,
                         .fingerprint = std::move(record.fingerprint)};
    // A public key text beginning with "(" is not passed on, so that entry's public_key stays
    // nullopt.
    if (!record.public_key.starts_with("(")) key.public_key = std::move(record.public_key);
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace korvane::api
