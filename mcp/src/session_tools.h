// The command tools: one-shot commands on an inventory host, sessions kept
// open between tool calls, and port forwards through kept sessions.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "config.h"
#include "json.h"
#include "sessions.h"
#include "tools.h"

namespace korvane::mcp::tools {

// Connects, runs host's command, disconnects: the command's standard output.
boost::asio::awaitable<ToolResult> ssh_exec(const Json& arguments, const Inventory& inventory);
// Connects and keeps the session: {"sessionId", "hostId", "host"}.
boost::asio::awaitable<ToolResult> session_open(const Json& arguments, const Inventory& inventory,
                                                SessionStore& store);
// A command on a kept session, checked against the host's current policy.
boost::asio::awaitable<ToolResult> session_exec(const Json& arguments, const Inventory& inventory,
                                                SessionStore& store);
// {"closed", "sessionId"}; closing a session that is not kept is no error.
boost::asio::awaitable<ToolResult> session_close(const Json& arguments, SessionStore& store);
// {"sessions": [...]}.
ToolResult session_list(SessionStore& store);

// A local or dynamic (SOCKS5) forward on a loopback port through a kept
// session: {"tunnelId", "listenAddr"}.
boost::asio::awaitable<ToolResult> tunnel_open(const Json& arguments, const Inventory& inventory,
                                               SessionStore& store);
// {"closed", "tunnelId"}; closing a tunnel that is not open is no error.
boost::asio::awaitable<ToolResult> tunnel_close(const Json& arguments, SessionStore& store);
// {"tunnels": [...]}.
ToolResult tunnel_list(SessionStore& store);

}  // namespace korvane::mcp::tools
