/*
 * Stands between libssh's agent client and a real agent so that one connection offers one key at a
 * time: SignerLink owns a socket pair, hands one end to libssh and serves the other on its own
 * thread, passing each framed request to AgentSigner::answer. AgentSigner answers identity
 * listings itself with the key set by offer, forwards sign requests to the agent and records in a
 * mark why a signature was withheld, which take_mark reads and clears. offer, answer and take_mark
 * share one mutex, so an offer or a mark read never lands in the middle of a sign request.
 */
#include "ssh/agent_signer.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ssh_keys/wire.h"

namespace korvane::ssh {

namespace {

Bytes agent_reply(uint8_t type) { return Bytes{type}; }

// The signature algorithm a sign request asks for.
std::string expected_algorithm(std::span<const uint8_t> blob, uint32_t flags) {
  ssh_keys::WireReader in(blob);
  std::string name(in.text().value_or(""));
  if (name != "ssh-rsa") return name;
  if (flags & 4) return "rsa-sha2-512";
  if (flags & 2) return "rsa-sha2-256";
  return name;
}

}  // namespace

void AgentSigner::offer(const Bytes& blob) {
  std::lock_guard lock(mutex_);
  offered_ = blob;
}

SignMark AgentSigner::take_mark() {
  std::lock_guard lock(mutex_);
  return std::exchange(mark_, SignMark::None);
}

Bytes AgentSigner::answer(std::span<const uint8_t> request) {
  if (request.empty()) return agent_reply(SSH_AGENT_FAILURE);
  if (request[0] == SSH_AGENTC_REQUEST_IDENTITIES) {
    std::lock_guard lock(mutex_);
    ssh_keys::WireWriter out;
    // The identities answer always names exactly one key, the blob from the latest offer, with an
    // empty comment.
    out.raw(std::span<const uint8_t>(&SSH_AGENT_IDENTITIES_ANSWER, 1));
    out.u32(1);
    out.string(offered_.span());
    out.text("");
    return out.take();
  }
  if (request[0] != SSH_AGENTC_SIGN_REQUEST) return agent_reply(SSH_AGENT_FAILURE);
  // A request cut short before its flags is refused without reaching the agent; `blob` is known to
  // be set whenever `flags` is.
  ssh_keys::WireReader in(request.subspan(1));
  auto blob = in.string();
  auto data = blob ? in.string() : std::nullopt;
  auto flags = data ? in.u32() : std::nullopt;
  if (!flags) return agent_reply(SSH_AGENT_FAILURE);
  std::string expected = expected_algorithm(*blob, *flags);
  // Held across the agent round trip, so `mark_` always belongs to the request that just finished.
  std::lock_guard lock(mutex_);
  auto reply = agent_->request(request);
  if (!reply.ok() || (!reply->empty() && (*reply)[0] == SSH_AGENT_FAILURE)) {
    mark_ = SignMark::Refused;
    return agent_reply(SSH_AGENT_FAILURE);
  }
  if (reply->empty() || (*reply)[0] != SSH_AGENT_SIGN_RESPONSE) {
    mark_ = SignMark::NoUsableSignature;
    return agent_reply(SSH_AGENT_FAILURE);
  }
  ssh_keys::WireReader answer(reply->span().subspan(1));
  auto signature = answer.string();
  std::optional<std::string_view> algorithm;
  if (signature) {
    ssh_keys::WireReader sig(*signature);
    algorithm = sig.text();
  }
  if (!algorithm) {
    mark_ = SignMark::Refused;
    return agent_reply(SSH_AGENT_FAILURE);
  }
  // A signature made under another algorithm than the one asked for is kept from libssh and
  // counted as unusable rather than refused.
  if (*algorithm != expected) {
    mark_ = SignMark::NoUsableSignature;
    return agent_reply(SSH_AGENT_FAILURE);
  }
  mark_ = SignMark::None;
  return std::move(*reply);
}

Result<std::unique_ptr<SignerLink>> SignerLink::open(std::shared_ptr<AgentSigner> signer) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return Err{std::string(strerror(errno))};
  std::unique_ptr<SignerLink> link(new SignerLink(UniqueFd(pair[0]), std::move(signer)));
  link->libssh_end_ = UniqueFd(pair[1]);
  // The thread gets a raw pointer; the destructor joins it before any member goes away.
  link->thread_ = std::thread([raw = link.get()] { raw->serve(); });
  return link;
}

SignerLink::SignerLink(UniqueFd ours, std::shared_ptr<AgentSigner> signer)
    : ours_(std::move(ours)), signer_(std::move(signer)) {}

SignerLink::~SignerLink() {
  ::shutdown(ours_.get(), SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
}

bool SignerLink::attach(ssh_session session) {
  // Only the first call hands the descriptor over; once it has been released, later calls succeed
  // without doing anything.
  if (!libssh_end_) return true;
  if (ssh_set_agent_socket(session, libssh_end_.get()) != SSH_OK) return false;
  libssh_end_.release();
  return true;
}

bool SignerLink::read_exact(uint8_t* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(ours_.get(), out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void SignerLink::serve() {
  for (;;) {
    uint8_t header[4];
    if (!read_exact(header, 4)) return;
    // Four big-endian length bytes: 00 00 01 00 read as 256. A length above kMaxAgentAnswer ends
    // serving rather than allocating it.
    size_t length = (size_t{header[0]} << 24) | (size_t{header[1]} << 16) | (size_t{header[2]} << 8) | header[3];
    if (length > kMaxAgentAnswer) return;
    Bytes request(length);
    if (!read_exact(request.data(), length)) return;
    Bytes reply = signer_->answer(request.span());
    ssh_keys::WireWriter framed;
    framed.string(reply.span());
    std::span<const uint8_t> rest = framed.bytes().span();
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a peer that has gone into a failed send rather than a SIGPIPE.
      ssize_t sent = ::send(ours_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return;
      rest = rest.subspan(static_cast<size_t>(sent));
    }
  }
}

}  // namespace korvane::ssh
