#include "key_agent/key_agent.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "async/async_mutex.h"
#include "async/blocking.h"
#include "async/strands.h"
#include "key_agent/agent_server.h"
#include "key_agent/endpoint.h"
#include "key_cache/key_store.h"
#include "log.h"
#include "ssh/agent_client.h"
#include "ssh_keys/private_key.h"
#include "util/files.h"
#include "util/process_wide.h"

namespace korvane::key_agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;

namespace {

constexpr std::string_view kTarget = "korvane_core::key_agent";

// Whether the socket is bound and its accept loop runs; cleared as the loop
// ends, so that the next start binds again.
std::atomic<bool> g_listening{false};

// Starts take turns: a second start must not check the socket while the
// first is still binding it.
AsyncMutex& start_turns() { return process_wide<AsyncMutex>(); }

struct AllowedKeys {
  std::mutex mutex;
  BlobSet blobs;
};

AllowedKeys& allowed_keys() { return process_wide<AllowedKeys>(); }

std::vector<uint8_t> as_vector(const Bytes& b) { return std::vector<uint8_t>(b.span().begin(), b.span().end()); }

// Removes what an earlier run left at the socket's path. A socket that
// still answers belongs to a live agent (another instance of the app) and
// is left alone: taking it over would cut that agent off from its clients.
// So is one that could not be asked (no descriptor to spare, say): only a
// refused connection shows that nobody listens there.
Result<void> clear_leftover(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISSOCK(st.st_mode)) {
    auto asked = ssh::AgentClient::connect(path.string());
    if (asked.ok()) {
      return Err{fmt::format("cannot bind agent socket {}: another agent is listening there", path.string())};
    }
    if (asked.error() != ECONNREFUSED && asked.error() != ENOENT) {
      return Err{fmt::format("cannot bind agent socket {}: {}", path.string(), files::error_text(asked.error()))};
    }
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return Err{fmt::format("cannot bind agent socket {}: {}", path.string(), ec.message())};
  return {};
}

// Steps that prepare the socket; the error text is the one to return.
Result<local::acceptor> bind_socket(const asio::any_io_executor& executor) {
  fs::path path(endpoint());
  fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Err{fmt::format("cannot create agent socket dir {}: {}", dir.string(), ec.message())};
    if (::chmod(dir.c_str(), 0700) != 0) {
      return Err{fmt::format("cannot lock down agent socket dir {}: {}", dir.string(), files::error_text(errno))};
    }
  }
  if (auto cleared = clear_leftover(path); !cleared.ok()) return Err{std::move(cleared.error())};
  local::acceptor listener(executor);
  boost::system::error_code ec;
  listener.open(local(), ec);
  try {
    // The endpoint refuses a path longer than a socket address holds.
    if (!ec) listener.bind(local::endpoint(path.string()), ec);
  } catch (const boost::system::system_error& e) {
    ec = e.code();
  }
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Err{fmt::format("cannot bind agent socket {}: {}", path.string(), ec.message())};
  if (::chmod(path.c_str(), 0600) != 0) {
    std::string error = files::error_text(errno);
    listener.close(ec);
    return Err{fmt::format("cannot lock down agent socket {}: {}", path.string(), error)};
  }
  return listener;
}

// The one identity table, served on the socket and set by start().
std::shared_ptr<IdentityTable> identity_table() {
  static const auto table = std::make_shared<IdentityTable>(&confirm);
  return table;
}

// Serves until the accept loop ends, however it ends (its listener closed
// by then), and lets the next start bind the socket again.
asio::awaitable<void> serve_while_listening(local::acceptor listener) {
  struct Ended {
    ~Ended() { g_listening.store(false); }
  } ended;
  co_await serve(std::move(listener), identity_table());
}

// A client's view of the agent: a start long after the bind must not
// report success while the socket is gone or the process has no
// descriptor to reach it with (nor one to accept a client with).
Result<void> check_reachable() {
  auto client = ssh::AgentClient::connect(endpoint());
  if (!client.ok()) return Err{fmt::format("cannot connect to own agent socket: {}", files::error_text(client.error()))};
  return {};
}

}  // namespace

bool is_running() { return g_listening.load(); }

Bytes public_key_blob(const ssh_keys::PrivateKey& key) {
  auto blob = ssh_keys::public_blob(key.pkey.get(), key.algorithm);
  return blob.ok() ? std::move(*blob) : Bytes{};
}

void collect_allowed_keys(const std::vector<ssh_keys::PrivateKey>& keys, BlobSet& set) {
  for (const auto& key : keys) set.insert(as_vector(public_key_blob(key)));
}

bool confirm(const ssh_keys::PrivateKey& key) {
  Bytes blob = public_key_blob(key);
  if (blob.empty()) return false;
  auto& allowed = allowed_keys();
  std::lock_guard lock(allowed.mutex);
  return allowed.blobs.contains(as_vector(blob));
}

asio::awaitable<Result<void>> start(std::vector<std::string> key_ids) {
  auto copy = [&key_ids] {
    auto& shared = key_cache::agent_key_store();
    std::shared_lock lock(shared.mutex);
    return shared.store.unlocked_keys(key_ids);
  };
  auto texts = co_await run_blocking(copy);
  // The copies of the keys and passphrases are wiped however this ends.
  using Texts = decltype(texts);
  struct Wipe {
    Texts& copies;
    ~Wipe() {
      for (auto& [text, passphrase] : copies) {
        OPENSSL_cleanse(text.data(), text.size());
        if (passphrase) OPENSSL_cleanse(passphrase->data(), passphrase->size());
      }
    }
  } wipe{texts};

  auto turn = co_await start_turns().lock();
  if (!g_listening.load()) {
    auto executor = co_await asio::this_coro::executor;
    auto listener = bind_socket(executor);
    if (!listener.ok()) co_return Err{std::move(listener.error())};
    g_listening.store(true);
    asio::co_spawn(new_strand(executor), serve_while_listening(std::move(*listener)), asio::detached);
  }

  auto load = [&texts]() -> Result<void> {
    std::vector<ssh_keys::PrivateKey> keys;
    for (const auto& [text, passphrase] : texts) {
      std::optional<std::string_view> pass;
      if (passphrase) pass = *passphrase;
      auto decoded = ssh_keys::decode_private_key(text, pass);
      if (!decoded.ok()) {
        log::warn(kTarget, "key-agent: skipping undecodable key: {}", decoded.error().message);
        continue;
      }
      keys.push_back(std::move(*decoded));
    }
    BlobSet blobs;
    collect_allowed_keys(keys, blobs);
    {
      auto& allowed = allowed_keys();
      std::lock_guard lock(allowed.mutex);
      allowed.blobs = std::move(blobs);
    }
    auto held = identity_table()->hold_exactly(std::move(keys));
    if (held.ok()) return {};
    log::warn(kTarget, "key-agent: could not update its keys: {}", held.error());
    return Err{fmt::format("the key agent could not update its keys ({}); keys taken out of the app sign nothing",
                           held.error())};
  };
  if (auto loaded = co_await run_blocking(load); !loaded.ok()) co_return loaded;
  co_return co_await run_blocking(check_reachable);
}

}  // namespace korvane::key_agent
