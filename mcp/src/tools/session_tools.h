// The command tools: one-shot commands on an inventory host, sessions kept
// open between tool calls, and port forwards through kept sessions.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tools/tools.h"

namespace korvane::mcp::tools {

// Connects, runs host's command, disconnects: the command's standard output.
boost::asio::awaitable<ToolResult> ssh_exec(const ToolCall& call);
// Connects and keeps the session: {"sessionId", "hostId", "host"}.
boost::asio::awaitable<ToolResult> session_open(const ToolCall& call);
// A command on a kept session, checked against the host's current policy.
boost::asio::awaitable<ToolResult> session_exec(const ToolCall& call);
// {"closed", "sessionId"}; closing a session that is not kept is no error.
boost::asio::awaitable<ToolResult> session_close(const ToolCall& call);
// {"sessions": [...]}.
boost::asio::awaitable<ToolResult> session_list(const ToolCall& call);

// A local or dynamic (SOCKS5) forward on a loopback port through a kept
// session: {"tunnelId", "listenAddr"}.
boost::asio::awaitable<ToolResult> tunnel_open(const ToolCall& call);
// {"closed", "tunnelId"}; closing a tunnel that is not open is no error.
boost::asio::awaitable<ToolResult> tunnel_close(const ToolCall& call);
// {"tunnels": [...]}.
boost::asio::awaitable<ToolResult> tunnel_list(const ToolCall& call);

}  // namespace korvane::mcp::tools
