#include "key_agent/key_agent.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "agent/key_store.h"
#include "async/blocking.h"
#include "key_agent/agent_server.h"
#include "key_agent/endpoint.h"
#include "log.h"
#include "ssh/agent_client.h"
#include "ssh_keys/private_key.h"
#include "ssh_keys/wire.h"
#include "util/files.h"

namespace korvane::key_agent {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;

namespace {

constexpr std::string_view kTarget = "korvane_core::key_agent";

std::atomic<bool> g_started{false};

struct AllowedKeys {
  std::mutex mutex;
  BlobSet blobs;
};

AllowedKeys& allowed_keys() {
  static AllowedKeys keys;
  return keys;
}

std::vector<uint8_t> as_vector(const Bytes& b) { return std::vector<uint8_t>(b.span().begin(), b.span().end()); }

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
  std::error_code ignored;
  fs::remove(path, ignored);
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

// An add-with-constraints message for the key: no comment, confirm only.
Result<Bytes> add_message(const ssh_keys::PrivateKey& key) {
  ssh_keys::WireWriter out;
  out.raw(std::span<const uint8_t>(&ssh::SSH_AGENTC_ADD_ID_CONSTRAINED, 1));
  out.text(key.algorithm);
  if (auto written = ssh_keys::write_private_fields(out, key); !written.ok()) return Err{std::move(written.error())};
  out.text("");
  out.raw(std::span<const uint8_t>(&ssh::SSH_AGENT_CONSTRAIN_CONFIRM, 1));
  return out.take();
}

bool is_certificate(std::span<const uint8_t> blob) {
  ssh_keys::WireReader in(blob);
  auto type = in.text();
  return type && type->ends_with("-cert-v01@openssh.com");
}

// Brings the agent's identities in line with `keys` as an ordinary client
// of the socket. Blocking.
Result<void> sync_identities(const std::vector<ssh_keys::PrivateKey>& keys) {
  std::string path = endpoint();
  std::optional<ssh::AgentClient> client;
  std::string last_error;
  for (int attempt = 0; attempt < 20 && !client; ++attempt) {
    auto connected = ssh::AgentClient::connect(path);
    if (connected.ok()) {
      client.emplace(std::move(*connected));
    } else {
      last_error = std::move(connected.error());
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  if (!client) return Err{"cannot connect to own agent socket: " + last_error};

  std::vector<std::string> errors;
  auto listed = client->list_identities();
  if (!listed.ok()) {
    log::warn(kTarget, "key-agent: failed to list identities: {}", listed.error());
    errors.push_back("list: " + listed.error());
  } else {
    for (const auto& identity : ssh::identities_in_answer(listed->span())) {
      if (is_certificate(identity.blob)) continue;
      ssh_keys::WireWriter remove;
      remove.raw(std::span<const uint8_t>(&ssh::SSH_AGENTC_REMOVE_IDENTITY, 1));
      remove.string(identity.blob);
      auto removed = client->change(remove.bytes().span());
      std::string error = !removed.ok() ? removed.error() : !*removed ? "the agent refused" : "";
      if (!error.empty()) {
        log::warn(kTarget, "key-agent: failed to remove an identity: {}", error);
        errors.push_back("remove: " + error);
      }
    }
  }
  for (const auto& key : keys) {
    auto message = add_message(key);
    auto added = message.ok() ? client->change(message->span()) : Result<bool>(Err{message.error()});
    if (message.ok()) OPENSSL_cleanse(message->data(), message->size());
    std::string error = !added.ok() ? added.error() : !*added ? "the agent refused" : "";
    if (!error.empty()) log::warn(kTarget, "key-agent: failed to add identity: {}", error);
  }
  if (errors.empty()) return {};
  std::string joined;
  for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
  return Err{fmt::format("the key agent could not update its keys ({}); keys taken out of the app sign nothing", joined)};
}

}  // namespace

bool is_running() { return g_started.load(); }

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
    auto& shared = agent::agent_key_store();
    std::shared_lock lock(shared.mutex);
    return shared.store.unlocked_keys(key_ids);
  };
  auto texts = co_await run_blocking(copy);

  if (!g_started.exchange(true)) {
    auto executor = co_await asio::this_coro::executor;
    auto listener = bind_socket(executor);
    if (!listener.ok()) {
      g_started.store(false);
      co_return Err{std::move(listener.error())};
    }
    auto table = std::make_shared<IdentityTable>(&confirm);
    auto loop = serve(std::move(*listener), std::move(table));
    asio::co_spawn(executor, std::move(loop), asio::detached);
  }

  auto load = [&texts]() -> Result<void> {
    std::vector<ssh_keys::PrivateKey> keys;
    for (const auto& [text, passphrase] : texts) {
      std::optional<std::string_view> pass;
      if (passphrase) pass = *passphrase;
      auto decoded = ssh_keys::decode_private_key(text, pass);
      if (!decoded.ok()) {
        log::warn(kTarget, "key-agent: skipping undecodable key: {}", decoded.error());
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
    for (auto& [text, passphrase] : texts) {
      OPENSSL_cleanse(text.data(), text.size());
      if (passphrase) OPENSSL_cleanse(passphrase->data(), passphrase->size());
    }
    return sync_identities(keys);
  };
  co_return co_await run_blocking(load);
}

}  // namespace korvane::key_agent
