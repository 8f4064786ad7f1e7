/*
 * Serves the SSH agent protocol over a Unix socket. serve accepts connections and runs
 * serve_client for each one on its own strand. serve_client checks the peer's uid, reads
 * length-prefixed requests, passes each to IdentityTable::handle, and writes back the answer with
 * the same framing. The table dispatches on the request's type byte. Each handler takes the mutex
 * guarding the shared identity list and the lock state, while signing and the confirm hook run
 * outside it. Locking stores a salted PBKDF2 hash of the passphrase. While locked, listing shows
 * nothing, every other change fails, and only a matching unlock clears the lock.
 */
#include "key_agent/agent_server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <utility>

#include "async/strands.h"
#include "crypto/random.h"
#include "log.h"
#include "net/accept_retry.h"
#include "ssh/agent_client.h"
#include "ssh_keys/signature.h"
#include "ssh_keys/wire.h"

namespace korvane::key_agent {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

constexpr std::string_view kTarget = "korvane_core::key_agent";

// A reply built here is the bare type byte, with no body.
Bytes reply(uint8_t type) { return Bytes{type}; }
Bytes failure() { return reply(ssh::SSH_AGENT_FAILURE); }
Bytes success() { return reply(ssh::SSH_AGENT_SUCCESS); }

bool same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Reads the blob's leading key-type string; an unreadable blob counts as a plain key.
bool is_certificate(std::span<const uint8_t> blob) {
  ssh_keys::WireReader in(blob);
  auto type = in.text();
  return type && type->ends_with("-cert-v01@openssh.com");
}

// The locking passphrase is kept only as a salted, slow hash.
Bytes passphrase_hash(std::span<const uint8_t> passphrase, std::span<const uint8_t> salt) {
  // PBKDF2 with HMAC-SHA256, 100000 rounds and 32 bytes of output. The same passphrase and salt
  // always give the same bytes, which is what unlock compares.
  Bytes out(32);
  PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(passphrase.data()), static_cast<int>(passphrase.size()),
                    salt.data(), static_cast<int>(salt.size()), 100000, EVP_sha256(), static_cast<int>(out.size()),
                    out.data());
  return out;
}

}  // namespace

Bytes IdentityTable::handle(std::span<const uint8_t> request) {
  // An empty request has no type byte. body is everything after that first byte and may itself be
  // empty.
  if (request.empty()) return failure();
  std::span<const uint8_t> body = request.subspan(1);
  switch (request[0]) {
    case ssh::SSH_AGENTC_REQUEST_IDENTITIES:
      return list();
    case ssh::SSH_AGENTC_SIGN_REQUEST:
      return sign(body);
    case ssh::SSH_AGENTC_ADD_IDENTITY:
      return add(body, false);
    case ssh::SSH_AGENTC_ADD_ID_CONSTRAINED:
      return add(body, true);
    case ssh::SSH_AGENTC_REMOVE_IDENTITY:
      return remove(body);
    case ssh::SSH_AGENTC_REMOVE_ALL_IDENTITIES:
      return remove_all();
    case ssh::SSH_AGENTC_LOCK:
      return lock(body);
    case ssh::SSH_AGENTC_UNLOCK:
      return unlock(body);
    // Request types not handled here, extension requests among them, are answered with a failure.
    default:
      return failure();
  }
}

void IdentityTable::drop_expired() {
  auto now = std::chrono::steady_clock::now();
  // An identity whose expiry equals now is already dropped; the caller holds mutex_.
  std::erase_if(identities_, [now](const auto& id) { return id->expires && *id->expires <= now; });
}

Bytes IdentityTable::list() {
  std::lock_guard lock(mutex_);
  drop_expired();
  ssh_keys::WireWriter out;
  out.raw(std::span<const uint8_t>(&ssh::SSH_AGENT_IDENTITIES_ANSWER, 1));
  // While locked the answer lists zero identities, so clients see an empty agent rather than an
  // error.
  if (lock_salt_) {
    out.u32(0);
    return out.take();
  }
  // Answer layout: type byte, count, then for each identity its public blob and comment as
  // length-prefixed strings.
  out.u32(static_cast<uint32_t>(identities_.size()));
  for (const auto& id : identities_) {
    out.string(id->blob.span());
    out.text(id->comment);
  }
  return out.take();
}

Bytes IdentityTable::sign(std::span<const uint8_t> body) {
  ssh_keys::WireReader in(body);
  auto blob = in.string();
  auto data = in.string();
  auto flags = in.u32();
  // A missing field fails the request; bytes after the flags are not checked.
  if (!blob || !data || !flags) return failure();
  // The shared pointer keeps the identity alive after the mutex is released, even if a concurrent
  // remove drops it from the table.
  std::shared_ptr<const Identity> identity;
  {
    std::lock_guard lock(mutex_);
    drop_expired();
    if (lock_salt_) return failure();
    // If several matched, the last would win; add and hold_exactly remove an earlier copy of the
    // same blob first.
    for (const auto& id : identities_) {
      if (same(id->blob.span(), *blob)) identity = id;
    }
  }
  if (!identity) return failure();
  // The hook and the signature run outside the table's lock.
  if (identity->confirm && !confirm_(identity->key)) return failure();
  // flags are passed unchanged to ssh_keys::sign; a signing failure is logged and answered as a
  // plain failure.
  auto signature = ssh_keys::sign(identity->key, *data, *flags);
  if (!signature.ok()) {
    log::warn(kTarget, "key-agent: signing failed: {}", signature.error());
    return failure();
  }
  ssh_keys::WireWriter out;
  out.raw(std::span<const uint8_t>(&ssh::SSH_AGENT_SIGN_RESPONSE, 1));
  // Response: type byte, then the signature as one length-prefixed string.
  out.string(signature->span());
  return out.take();
}

Bytes IdentityTable::add(std::span<const uint8_t> body, bool constrained) {
  ssh_keys::WireReader in(body);
  auto algorithm = in.text();
  if (!algorithm) return failure();
  // Body layout: algorithm name, that algorithm's private fields, then the comment; constraints
  // follow only in the constrained request.
  auto pkey = ssh_keys::read_private_fields(in, *algorithm);
  auto comment = in.text();
  if (!pkey.ok() || !comment) return failure();
  // A key that could never sign properly is refused here, not listed for
  // every client to choke on.
  if (auto usable = ssh_keys::check_agent_key(pkey->get()); !usable.ok()) {
    log::warn(kTarget, "key-agent: refused a key: {}", usable.error());
    return failure();
  }
  auto identity = std::make_shared<Identity>();
  identity->key.pkey = std::move(*pkey);
  identity->key.algorithm = std::string(*algorithm);
  identity->comment = std::string(*comment);
  // RSA keys may arrive under a signature algorithm's name.
  if (auto name = ssh_keys::ssh_algorithm(identity->key.pkey.get()); name.ok()) identity->key.algorithm = *name;
  // The public blob is built under the corrected algorithm name, and sign and remove look
  // identities up by this blob.
  auto blob = ssh_keys::public_blob(identity->key.pkey.get(), identity->key.algorithm);
  if (!blob.ok()) return failure();
  identity->blob = std::move(*blob);
  // Each constraint is one type byte. The lifetime constraint is followed by a u32 number of
  // seconds, so 3600 expires the key an hour after the add. A repeated confirm only sets the flag
  // again.
  while (constrained && !in.at_end()) {
    auto kind = in.raw(1);
    if (!kind) return failure();
    if ((*kind)[0] == ssh::SSH_AGENT_CONSTRAIN_CONFIRM) {
      identity->confirm = true;
    } else if ((*kind)[0] == ssh::SSH_AGENT_CONSTRAIN_LIFETIME) {
      auto secs = in.u32();
      if (!secs) return failure();
      identity->expires = std::chrono::steady_clock::now() + std::chrono::seconds(*secs);
    } else {
      // A restriction this agent cannot enforce is refused, not ignored.
      return failure();
    }
  }
  // Trailing bytes after an unconstrained add fail it; the constrained loop has already read to
  // the end or returned.
  if (!in.at_end()) return failure();
  std::lock_guard lock(mutex_);
  if (lock_salt_) return failure();
  // Adding a key already held replaces it, so its new comment and constraints take effect and it
  // moves to the end.
  std::erase_if(identities_, [&](const auto& id) { return same(id->blob.span(), identity->blob.span()); });
  identities_.push_back(std::move(identity));
  return success();
}

Result<void> IdentityTable::hold_exactly(std::vector<ssh_keys::PrivateKey> keys) {
  std::vector<std::shared_ptr<const Identity>> added;
  // Checks and blobs are built before the mutex is taken; a refused key is skipped without
  // affecting the others.
  for (auto& key : keys) {
    if (auto usable = ssh_keys::check_agent_key(key.pkey.get()); !usable.ok()) {
      log::warn(kTarget, "key-agent: failed to add identity: {}", usable.error());
      continue;
    }
    auto blob = ssh_keys::public_blob(key.pkey.get(), key.algorithm);
    if (!blob.ok()) {
      log::warn(kTarget, "key-agent: failed to add identity: {}", blob.error());
      continue;
    }
    auto identity = std::make_shared<Identity>();
    identity->key = std::move(key);
    identity->blob = std::move(*blob);
    // App keys always carry the confirm flag, so each of their signatures goes through the hook.
    identity->confirm = true;
    added.push_back(std::move(identity));
  }
  std::lock_guard lock(mutex_);
  // A client's lock holds against the app too; the confirm hook keeps keys
  // taken out of the app from signing meanwhile.
  if (lock_salt_) return Err{std::string("the agent is locked")};
  // Drops every plain key, whether the app or a client added it, and keeps only certificates.
  std::erase_if(identities_, [](const auto& id) { return !is_certificate(id->blob.span()); });
  for (auto& identity : added) {
    // Removes an earlier copy of the same key from keys, so a key given twice is held once.
    std::erase_if(identities_, [&](const auto& id) { return same(id->blob.span(), identity->blob.span()); });
    identities_.push_back(std::move(identity));
  }
  return {};
}

Bytes IdentityTable::remove(std::span<const uint8_t> body) {
  ssh_keys::WireReader in(body);
  auto blob = in.string();
  if (!blob) return failure();
  std::lock_guard lock(mutex_);
  if (lock_salt_) return failure();
  // Removing a blob that no identity has is answered with a failure.
  size_t removed = std::erase_if(identities_, [&](const auto& id) { return same(id->blob.span(), *blob); });
  return removed ? success() : failure();
}

Bytes IdentityTable::remove_all() {
  std::lock_guard lock(mutex_);
  if (lock_salt_) return failure();
  identities_.clear();
  return success();
}

Bytes IdentityTable::lock(std::span<const uint8_t> body) {
  ssh_keys::WireReader in(body);
  auto passphrase = in.string();
  if (!passphrase) return failure();
  // Each lock draws a fresh 16-byte random salt. If random bytes cannot be had, the lock fails and
  // the agent stays unlocked.
  Bytes salt(16);
  if (!crypto::fill_random(std::span<uint8_t>(salt.data(), salt.size())).ok()) return failure();
  Bytes hash = passphrase_hash(*passphrase, salt.span());
  std::lock_guard lock(mutex_);
  // Locking an agent that is already locked fails and keeps the first passphrase.
  if (lock_salt_) return failure();
  lock_salt_ = std::move(salt);
  lock_hash_ = std::move(hash);
  return success();
}

Bytes IdentityTable::unlock(std::span<const uint8_t> body) {
  ssh_keys::WireReader in(body);
  auto passphrase = in.string();
  if (!passphrase) return failure();
  Bytes salt;
  Bytes expected;
  {
    std::lock_guard lock(mutex_);
    if (!lock_salt_) return failure();
    salt = *lock_salt_;
    expected = lock_hash_;
  }
  Bytes hash = passphrase_hash(*passphrase, salt.span());
  // Constant-time comparison of the two 32-byte hashes.
  if (CRYPTO_memcmp(hash.data(), expected.data(), hash.size()) != 0) return failure();
  std::lock_guard lock(mutex_);
  // An empty lock_salt_ is what marks the agent unlocked; lock_hash_ is overwritten by the next
  // lock.
  lock_salt_.reset();
  return success();
}

namespace {

// The owner of the socket and root may use the agent; the socket's mode
// already says so, this holds even if the file's mode is changed.
bool peer_allowed(local::socket& socket) {
  // SO_PEERCRED gives the connecting process's credentials; if they cannot be read, the client is
  // refused.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid() || cred.uid == 0;
}

asio::awaitable<void> serve_client(local::socket socket, std::shared_ptr<IdentityTable> table) {
  try {
    if (!peer_allowed(socket)) {
      log::warn(kTarget, "key-agent: refused a client of another user");
      co_return;
    }
    for (;;) {
      uint8_t header[4];
      co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
      // Frame: a 4-byte big-endian length, then that many bytes; header 00 00 00 05 announces a
      // 5-byte request. A length of zero or above kMaxRequest ends the connection without an
      // answer.
      size_t length = (size_t{header[0]} << 24) | (size_t{header[1]} << 16) | (size_t{header[2]} << 8) | header[3];
      if (length == 0 || length > kMaxRequest) co_return;
      Bytes request(length);
      co_await asio::async_read(socket, asio::buffer(request.data(), length), asio::use_awaitable);
      Bytes answer = table->handle(request.span());
      // The request is wiped after handling, since it may carry private key fields or a
      // passphrase.
      OPENSSL_cleanse(request.data(), request.size());
      ssh_keys::WireWriter framed;
      // The answer is framed as one length-prefixed string, matching the request framing.
      framed.string(answer.span());
      co_await asio::async_write(socket, asio::buffer(framed.bytes().data(), framed.bytes().size()),
                                 asio::use_awaitable);
    }
  } catch (const boost::system::system_error&) {
    // The client went away.
  }
}

}  // namespace

asio::awaitable<void> serve(local::acceptor listener, std::shared_ptr<IdentityTable> table) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  bool failing = false;  // the failure was logged; so is the recovery
  for (;;) {
    boost::system::error_code ec;
    // Accept errors land in ec instead of being thrown, so the loop can sort them.
    local::socket socket = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      if (std::exchange(failing, false)) log::info(kTarget, "key-agent: accepting clients again");
      auto client = serve_client(std::move(socket), table);
      // Each client's coroutine runs on a new strand, so clients proceed independently while the
      // table's mutex serialises shared state.
      asio::co_spawn(new_strand(executor), std::move(client), asio::detached);
      continue;
    }
    // Closing the acceptor aborts the pending accept and ends the loop without logging.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec.category() != boost::system::system_category() || !net::accept_may_succeed_later(ec.value())) {
      // The listener's own failure: whoever started the loop binds again.
      log::warn(kTarget, "key-agent: accept loop ended: {}", ec.message());
      co_return;
    }
    // Only the first of a run of passing failures is logged, and the recovery is logged once on
    // the next successful accept.
    if (!std::exchange(failing, true)) {
      log::warn(kTarget, "key-agent: cannot accept a client for now ({}); trying again", ec.message());
    }
    pause.expires_after(net::kAcceptPause);
    // An error from the pause is captured in ec and ignored; the loop then accepts again.
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace korvane::key_agent
