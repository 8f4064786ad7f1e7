// The terminal tools: the user's open terminal tabs and saved hosts in the
// running desktop application, reached over the GUI control link. The
// application decides which tabs the agent may use; no host policy applies.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "json.h"
#include "tools.h"

namespace korvane::mcp::tools {

// The application's answers, passed on as they came.
boost::asio::awaitable<ToolResult> terminal_sessions();
boost::asio::awaitable<ToolResult> terminal_hosts();
// Opens a new tab for a saved host: the application's answer.
boost::asio::awaitable<ToolResult> terminal_open(const Json& arguments);
// One command in one tab: its output without escape sequences, and
// "[exit code: N]" on a line of its own when N is not 0.
boost::asio::awaitable<ToolResult> terminal_run(const Json& arguments);
// The same command in several tabs at once: {"results": [...]} in the order
// the tabs finished; a tab that failed has "ok": false and its error.
boost::asio::awaitable<ToolResult> terminal_run_many(const Json& arguments);

}  // namespace korvane::mcp::tools
