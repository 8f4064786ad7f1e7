// What outlives a single tool call: the kept SSH sessions and the open port
// forwards.
#pragma once

namespace korvane::mcp {

// Exactly one per process: the request loop creates it at start-up and hands
// it to every tool call; nothing of it is ever saved. Its two locked maps,
// sessions and tunnels keyed by UUID, arrive with the tools that open them.
class SessionStore {
 public:
  SessionStore() = default;
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;
};

}  // namespace korvane::mcp
