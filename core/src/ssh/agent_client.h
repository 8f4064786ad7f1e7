// The client side of the SSH agent protocol (draft-miller-ssh-agent) over a
// Unix stream socket: message numbers, one blocking request/answer
// exchange, and the walk over an identities answer. Blocking: call it on
// the blocking pool or a thread of its own, never on a runtime thread (the
// built-in agent itself is served on the runtime).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/bytes.h"
#include "util/fd.h"
#include "util/result.h"

namespace korvane::ssh {

inline constexpr uint8_t SSH_AGENT_FAILURE = 5;
inline constexpr uint8_t SSH_AGENT_SUCCESS = 6;
inline constexpr uint8_t SSH_AGENTC_REQUEST_IDENTITIES = 11;
inline constexpr uint8_t SSH_AGENT_IDENTITIES_ANSWER = 12;
inline constexpr uint8_t SSH_AGENTC_SIGN_REQUEST = 13;
inline constexpr uint8_t SSH_AGENT_SIGN_RESPONSE = 14;
inline constexpr uint8_t SSH_AGENTC_ADD_IDENTITY = 17;
inline constexpr uint8_t SSH_AGENTC_REMOVE_IDENTITY = 18;
inline constexpr uint8_t SSH_AGENTC_REMOVE_ALL_IDENTITIES = 19;
inline constexpr uint8_t SSH_AGENTC_LOCK = 22;
inline constexpr uint8_t SSH_AGENTC_UNLOCK = 23;
inline constexpr uint8_t SSH_AGENTC_ADD_ID_CONSTRAINED = 25;
inline constexpr uint8_t SSH_AGENT_CONSTRAIN_LIFETIME = 1;
inline constexpr uint8_t SSH_AGENT_CONSTRAIN_CONFIRM = 2;
inline constexpr uint8_t SSH_AGENT_CONSTRAIN_EXTENSION = 255;

// The largest answer read from an agent.
inline constexpr size_t kMaxAgentAnswer = 4 * 1024 * 1024;

// One entry of an identities answer, as the agent sent it.
struct AgentIdentity {
  std::span<const uint8_t> blob;
  std::span<const uint8_t> comment;
};

// The entries of an identities answer (its type byte first), as long as
// each blob and comment length fit; a comment cut short ends the walk after
// its entry. An empty list when the answer is not one. Views into `answer`.
std::vector<AgentIdentity> identities_in_answer(std::span<const uint8_t> answer);

class AgentClient {
 public:
  // Connects to the agent's socket; the error side is the errno value
  // (files::error_text gives its text).
  static Result<AgentClient, int> connect(const std::string& path);
  explicit AgentClient(UniqueFd fd) : fd_(std::move(fd)) {}

  // Sends one message (type byte, then its fields) and reads the answer's
  // body (empty for an empty answer). Fails on an I/O error, an end of
  // stream, or an answer longer than kMaxAgentAnswer.
  Result<Bytes> request(std::span<const uint8_t> message);

  // The answer to a request for identities (11).
  Result<Bytes> list_identities();
  // True when a change request was answered with success (6).
  Result<bool> change(std::span<const uint8_t> message);

 private:
  UniqueFd fd_;
};

}  // namespace korvane::ssh
