// The sign-in loop with keys that SSH agents hold: the built-in agent first,
// then the user's system agents on their usual sockets (agent_sockets.h),
// each key signed through the signer (agent_signer.h). Keys are offered at
// most five to one SSH connection; when nothing signs in, one summary (the
// diagnostics) says what each agent and the server answered and what to do.
//
// Entry point: SshSession::connect_agent (session.h), used by the library's
// connect_session_via_agent and by korvane-mcp for its agent hosts.
#pragma once

#include <libssh/libssh.h>

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "ssh/agent_client.h"
#include "ssh/connection.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::ssh {

class SshSession;

// What one sign-in attempt met, for the summary.
struct AgentDiag {
  struct Row {
    std::optional<std::string> system_path;  // none: the built-in agent
    size_t usable = 0;
    size_t skipped = 0;
  };
  std::vector<Row> sources;
  std::vector<std::string> unreachable;  // "path (error)"
  std::vector<std::string> not_accepted;
  std::vector<std::string> refused;
  std::vector<std::string> no_signature;
  size_t connection_closed = 0;

  void source(std::optional<std::string> system_path, size_t usable, size_t skipped);
  std::string summary() const;
};

// A key listed by an agent: the libssh key and its blob as the agent sent it.
struct AgentKey {
  std::shared_ptr<ssh_key_struct> key;
  Bytes blob;
};

struct ListedKeys {
  std::vector<AgentKey> keys;
  size_t skipped = 0;  // certificates, security keys and blobs that do not parse
};

// The keys of an identities answer; certificates and security keys are
// skipped and counted.
ListedKeys parse_identities_answer(std::span<const uint8_t> answer);
// Lists an agent's keys; any failure counts as an agent without keys.
ListedKeys list_agent_identities_counted(AgentClient& agent);

struct AgentSignIn {
  std::shared_ptr<Connection> connection;
  std::string label;  // "<signature algorithm> <base64 blob>"
};

// Offers `keys` (the preferred one first) through `agent` on connections to
// the session's host, five at most per connection. None when no key got in;
// an error only when a connection could not be opened.
boost::asio::awaitable<Result<std::optional<AgentSignIn>, KorvaneError>> try_agent_batched(
    std::shared_ptr<AgentClient> agent, std::vector<AgentKey> keys, const SshSession& session, std::string username,
    AgentDiag& diag, std::optional<std::string> preferred_fingerprint);

}  // namespace korvane::ssh
