// The terminal tools: the user's open terminal tabs and saved hosts in the
// running desktop application, reached over the GUI control link. The
// application decides which tabs the agent may use; no host policy applies.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tools/tools.h"

namespace korvane::mcp::tools {

// One request over the GUI control link: its result, indented, is the
// tool's text, and the link's failure text the tool's failure. The data
// tools use it too.
boost::asio::awaitable<ToolResult> passed_on(std::string method, Json params, const CallStop& stop);

// `wait` (a wait for the application's answer) unless the call is stopped
// first: the wait is then given up, which closes its link connection, and
// the failure says why. What the application was asked goes on there. What
// the wait throws comes out of this at once, not once the call is stopped.
boost::asio::awaitable<ToolResult> unless_stopped(boost::asio::awaitable<ToolResult> wait, const CallStop& stop);

// The application's answers, passed on as they came.
boost::asio::awaitable<ToolResult> terminal_sessions(const ToolCall& call);
boost::asio::awaitable<ToolResult> terminal_hosts(const ToolCall& call);
// Opens a new tab for a saved host: the application's answer.
boost::asio::awaitable<ToolResult> terminal_open(const ToolCall& call);
// One command in one tab: its output without escape sequences, and
// "[exit code: N]" on a line of its own when N is not 0.
boost::asio::awaitable<ToolResult> terminal_run(const ToolCall& call);
// The same command in several tabs at once: {"results": [...]} in the order
// the tabs finished; a tab that failed has "ok": false and its error.
boost::asio::awaitable<ToolResult> terminal_run_many(const ToolCall& call);

}  // namespace korvane::mcp::tools
