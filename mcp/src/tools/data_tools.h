// The data tools: the database connections saved in the desktop
// application, reached over the GUI control link. The application opens the
// connections and runs the queries under its own rules; the tools only shape
// the request and pass its answer on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tools/tools.h"

namespace korvane::mcp::tools {

boost::asio::awaitable<ToolResult> data_list(const ToolCall& call);
boost::asio::awaitable<ToolResult> data_tables(const ToolCall& call);
boost::asio::awaitable<ToolResult> data_schema(const ToolCall& call);
boost::asio::awaitable<ToolResult> data_query(const ToolCall& call);

}  // namespace korvane::mcp::tools
