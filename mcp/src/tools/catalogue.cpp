// The table of tools: every tool's record, from which "tools/list" and the
// dispatch of "tools/call" are both derived.
#include <vector>

#include "tools/data_tools.h"
#include "tools/session_tools.h"
#include "tools/sftp_tools.h"
#include "tools/terminal_tools.h"
#include "tools/tools.h"

namespace korvane::mcp::tools {

// A tool is this one record and its handler; the order is the assistant's.
const std::vector<Tool>& catalogue() {
  // Built once on first call as a function-local static and returned by reference. Each record
  // gives the name, the description the assistant reads, its parameters (optional unless .required
  // is true, with .enum_values limiting a string and .string_items marking an array of strings)
  // and the handler. The defaults stated in the descriptions (20 within 8 to 128, 120 up to 3600)
  // match the constants in tools.cpp and have to change with them.
  static const std::vector<Tool> tools = {
    {"hosts_list",
     "List the SSH hosts available through Korvane. Returns id, name, hostname, port, username and "
       "auth type for each host. Use the id with other tools. No secrets are returned.",
     {}, hosts_list},
    {"generate_password",
     "Generate a strong random password — handy when creating a user or setting a password on a "
       "server. Returns the password only; nothing is stored.",
     {{.name = "length", .type = "integer", .description = "length (default 20, 8-128)", .required = false}}, generate_password},
    {"ssh_exec",
     "Run a single shell command on a host over SSH and return its combined output. Connects through "
       "Korvane using the host's stored credentials. For long or interactive work, open a persistent "
       "session with session_open and use session_exec.",
     {{.name = "host", .type = "string", .description = "Host id from hosts_list", .required = true},
      {.name = "command", .type = "string", .description = "Shell command to execute", .required = true}}, ssh_exec},
    {"session_open",
     "Open a persistent SSH session to a host and keep it connected, so follow-up commands skip the "
       "auth handshake. Returns a sessionId for session_exec / session_close. This is your OWN headless "
       "connection (no Korvane app needed) — unlike terminal_open, which opens a session inside the "
       "user's app. Note: each command runs on a fresh channel, so cwd/env don't carry over; chain with "
       "'cd /x && cmd'. Close it when done.",
     {{.name = "host", .type = "string", .description = "Host id from hosts_list", .required = true}}, session_open},
    {"session_exec",
     "Run a shell command on an open session (from session_open) and return its combined output.",
     {{.name = "session", .type = "string", .description = "sessionId from session_open", .required = true},
      {.name = "command", .type = "string", .description = "Shell command to execute", .required = true}}, session_exec},
    {"session_close",
     "Close a persistent SSH session (from session_open) and disconnect it.",
     {{.name = "session", .type = "string", .description = "sessionId from session_open", .required = true}}, session_close},
    {"session_list",
     "List the persistent SSH sessions you currently have open (from session_open). Returns sessionId,"
       " hostId, host and whether it is still connected.",
     {}, session_list},
    {"tunnel_open",
     "Open a port forward on a session (from session_open). type 'local' (default) opens a local port "
       "that reaches remoteHost:remotePort as seen from the server — use it to reach a service behind "
       "the server. type 'dynamic' opens a local SOCKS5 proxy whose traffic egresses from the server. "
       "Returns a tunnelId and the local address (listenAddr) to connect to.",
     {{.name = "session", .type = "string", .description = "sessionId from session_open", .required = true},
      {.name = "type", .type = "string", .description = "forward type (default local)", .required = false, .enum_values = {"local", "dynamic"}},
      {.name = "localPort", .type = "integer", .description = "local port to bind; 0 = pick a free one", .required = false},
      {.name = "remoteHost", .type = "string", .description = "local type: the service host as the server sees it", .required = false},
      {.name = "remotePort", .type = "integer", .description = "local type: the service port", .required = false}}, tunnel_open},
    {"tunnel_close",
     "Close a port forward opened with tunnel_open.",
     {{.name = "tunnel", .type = "string", .description = "tunnelId from tunnel_open", .required = true}}, tunnel_close},
    {"tunnel_list",
     "List the port forwards you currently have open. Returns tunnelId, sessionId, kind, listenAddr "
       "and target.",
     {}, tunnel_list},
    {"sftp_list",
     "List a directory on a host over SFTP. Returns name, path, isDir, size, permissions and modified "
       "time for each entry.",
     {{.name = "host", .type = "string", .description = "Host id from hosts_list", .required = true},
      {.name = "path", .type = "string", .description = "Absolute directory path (e.g. /etc)", .required = true}}, sftp_list},
    {"sftp_get",
     "Read a file from a host over SFTP. Text files come back as UTF-8 (encoding='utf-8'); binary "
       "files as base64 (encoding='base64'). Also returns the byte size.",
     {{.name = "host", .type = "string", .description = "Host id from hosts_list", .required = true},
      {.name = "path", .type = "string", .description = "Absolute file path to read", .required = true}}, sftp_get},
    {"sftp_put",
     "Write a file to a host over SFTP, creating or overwriting it. By default 'content' is written as"
       " UTF-8 text; set base64=true to write decoded binary content.",
     {{.name = "host", .type = "string", .description = "Host id from hosts_list", .required = true},
      {.name = "path", .type = "string", .description = "Absolute file path to write", .required = true},
      {.name = "content", .type = "string", .description = "File content (UTF-8 text, or base64 if base64=true)", .required = true},
      {.name = "base64", .type = "boolean", .description = "Treat 'content' as base64-encoded binary", .required = false}}, sftp_put},
    {"terminal_sessions",
     "List the terminal sessions the user currently has open in the Korvane app that you can act in. "
       "Returns tabId, hostId, title, connected and attached for each. Use a tabId with terminal_run. "
       "Requires the user to have enabled 'Agent in Terminal' in Korvane.",
     {}, terminal_sessions},
    {"terminal_hosts",
     "List the saved hosts in the user's Korvane app that you could open a session for. Returns "
       "hostId, name, connectionType, authMethod and canOpenHeadless for each. canOpenHeadless=false "
       "means opening it needs the user (password or a locked key). Use a hostId with terminal_open. "
       "Requires the user to have enabled 'Agent in Terminal' in Korvane.",
     {}, terminal_hosts},
    {"terminal_open",
     "Open a NEW terminal session for a host (from terminal_hosts) on your own initiative. It opens as"
       " a background tab in the user's app — glowing so they can see it's yours — and connects without "
       "interrupting them. Returns tabId, connected and a message; if connected, use the tabId with "
       "terminal_run. Hosts needing a password or locked key open but stay unconnected until the user "
       "finishes. Requires the 'Let agents run commands' consent in Korvane.",
     {{.name = "hostId", .type = "string", .description = "Host id from terminal_hosts", .required = true}}, terminal_open},
    {"terminal_run",
     "Run a shell command in one of the user's OPEN terminal sessions (from terminal_sessions), as if "
       "the user typed it. The terminal glows while you act. Returns the command's captured output. Use "
       "this to work alongside the user in their live shell; use ssh_exec for a fresh, separate session.",
     {{.name = "tabId", .type = "string", .description = "tabId from terminal_sessions", .required = true},
      {.name = "command", .type = "string", .description = "Shell command to run", .required = true},
      {.name = "timeoutSeconds", .type = "number", .description = "Max seconds to wait for the command to finish (default 120, up to 3600). Set generously for "
       "builds and installs.", .required = false}}, terminal_run},
    {"terminal_run_many",
     "Run the same shell command across several of the user's open terminal sessions at once (mass "
       "operations, Ansible-style). Returns per-session output or error.",
     {{.name = "tabIds", .type = "array", .description = "tabIds from terminal_sessions", .required = true, .string_items = true},
      {.name = "command", .type = "string", .description = "Shell command to run in each session", .required = true},
      {.name = "timeoutSeconds", .type = "number", .description = "Max seconds to wait per session (default 120, up to 3600)", .required = false}}, terminal_run_many},
    {"data_list",
     "List the user's saved database connections (the \"Data\" connections in the app: PostgreSQL, "
       "MySQL, SQLite, SQL Server, ClickHouse, MongoDB, Redis, Elasticsearch, RabbitMQ, Cassandra, "
       "Neo4j, InfluxDB). Returns each connection's id, name, engine and whether the agent may write to "
       "it. Requires the app to be running and unlocked.",
     {}, data_list},
    {"data_tables",
     "List tables / collections / measurements for a Data connection, with row counts where available.",
     {{.name = "hostId", .type = "string", .description = "id from data_list", .required = true},
      {.name = "database", .type = "string", .description = "Optional database/keyspace to inspect", .required = false}}, data_tables},
    {"data_schema",
     "Describe one table's columns (name, type, nullable, primary key) on a Data connection.",
     {{.name = "hostId", .type = "string", .description = "id from data_list", .required = true},
      {.name = "table", .type = "string", .description = "table / collection name", .required = true},
      {.name = "schema", .type = "string", .description = "Optional schema", .required = false},
      {.name = "database", .type = "string", .description = "Optional database", .required = false}}, data_schema},
    {"data_query",
     "Run a query on a Data connection and return the rows. Use the connection's own language — SQL "
       "for relational and ClickHouse/Cassandra, a `collection {filter}` for MongoDB, a Redis command, "
       "`index {search}` for Elasticsearch, Cypher for Neo4j, InfluxQL for InfluxDB. Read-only unless "
       "the connection grants the agent full access.",
     {{.name = "hostId", .type = "string", .description = "id from data_list", .required = true},
      {.name = "query", .type = "string", .description = "The query/command to run", .required = true},
      {.name = "database", .type = "string", .description = "Optional database to run against", .required = false},
      {.name = "maxRows", .type = "number", .description = "Row cap (default 200)", .required = false}}, data_query},
  };
  // The reference stays valid for the rest of the process, so callers can keep it.
  return tools;
}

}  // namespace korvane::mcp::tools
