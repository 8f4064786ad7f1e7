// Where the built-in SSH agent listens. The desktop process serves it; the
// MCP server and shells only connect.
#pragma once

#include <string>

namespace korvane::key_agent {

// $XDG_RUNTIME_DIR/korvane/ssh-agent.sock when XDG_RUNTIME_DIR is absolute,
// else <home>/.korvane/ssh-agent.sock, else ./ssh-agent.sock; invalid UTF-8
// replaced. Never checks that the socket exists.
std::string endpoint();

}  // namespace korvane::key_agent
