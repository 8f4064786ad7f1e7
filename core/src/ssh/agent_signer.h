// The signer an SSH connection uses for agent sign-in: libssh talks the
// agent protocol to one end of a socket pair; the signer on the other end
// names only the key being offered and passes sign requests to the real
// agent, checking its answer before libssh sees it.
#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "ssh/agent_client.h"
#include "util/bytes.h"
#include "util/fd.h"
#include "util/result.h"

namespace korvane::ssh {

// What went wrong with the last sign request, for the sign-in summary.
enum class SignMark { None, Refused, NoUsableSignature };

// Answers libssh's agent requests for one key at a time: the identities
// answer names only the key being offered, and a sign request goes to the
// real agent, whose answer is checked before libssh sees it.
class AgentSigner {
 public:
  explicit AgentSigner(std::shared_ptr<AgentClient> agent) : agent_(std::move(agent)) {}

  // The key that the identities answer names from now on.
  void offer(const Bytes& blob);
  // What the last sign request met; cleared by taking it.
  SignMark take_mark();
  // One agent request (type byte first) to its answer.
  Bytes answer(std::span<const uint8_t> request);

 private:
  std::mutex mutex_;
  std::shared_ptr<AgentClient> agent_;
  Bytes offered_;
  SignMark mark_ = SignMark::None;
};

// The socket pair between one SSH connection's libssh agent client and the
// signer, served by a thread of its own (libssh waits for the answer on the
// connection's owner thread, and the agent may be served on the runtime).
class SignerLink {
 public:
  static Result<std::unique_ptr<SignerLink>> open(std::shared_ptr<AgentSigner> signer);
  ~SignerLink();
  SignerLink(const SignerLink&) = delete;
  SignerLink& operator=(const SignerLink&) = delete;

  // Gives libssh its end on the first offer (libssh closes it with the
  // session). Owner thread.
  bool attach(ssh_session session);

 private:
  SignerLink(UniqueFd ours, std::shared_ptr<AgentSigner> signer);
  bool read_exact(uint8_t* out, size_t n);
  void serve();

  UniqueFd ours_;
  UniqueFd libssh_end_;
  std::shared_ptr<AgentSigner> signer_;
  std::thread thread_;
};

}  // namespace korvane::ssh
