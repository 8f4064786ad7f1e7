// The SFTP tools: each call connects to an inventory host, opens SFTP, does
// its one operation and disconnects again.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tools/tools.h"

namespace korvane::mcp::tools {

// {"path", "entries": [{"name", "path", "isDir", "isSymlink", "size",
// "permissions", "modified"}, ...]}, directories first.
boost::asio::awaitable<ToolResult> sftp_list(const ToolCall& call);
// {"path", "encoding" ("utf-8" or "base64"), "size", "content"}; at most 4 MiB.
boost::asio::awaitable<ToolResult> sftp_get(const ToolCall& call);
// {"path", "bytesWritten"}; content is text, or base64 with base64=true.
boost::asio::awaitable<ToolResult> sftp_put(const ToolCall& call);

}  // namespace korvane::mcp::tools
