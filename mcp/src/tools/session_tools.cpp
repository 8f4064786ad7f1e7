#include "tools/session_tools.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "hosts/host_connection.h"
#include "ssh/exec.h"

namespace korvane::mcp::tools {

namespace asio = boost::asio;

namespace {

// The answer of both close tools; closing what is not open is no error.
ToolResult closed_answer(bool closed, const char* id_key, const ssh::Uuid& id) {
  Json result = Json::object();
  result["closed"] = closed;
  result[id_key] = ssh::uuid_text(id);
  return pretty_result(result);
}

// A port argument: none unless a plain non-negative integer; beyond 65535
// it is refused, since its low 16 bits name another port (65558 is 22).
Result<std::optional<uint16_t>, ToolError> arg_port(const Json& arguments, std::string_view key) {
  auto value = arg_plain_unsigned(arguments, key);
  if (!value) return std::optional<uint16_t>();
  if (*value > 65535) {
    return Err{ToolError::invalid_args(fmt::format("{} {} is not a port: ports run from 0 to 65535", key, *value))};
  }
  return std::optional<uint16_t>(static_cast<uint16_t>(*value));
}

// How long a command tool waits for its command: the whole seconds of
// KORVANE_MCP_COMMAND_TIMEOUT (1 to 86400), else ten minutes, long enough
// for a build or an upgrade. The assistant cannot reach the server meanwhile.
std::chrono::seconds command_time_limit() {
  constexpr uint64_t kDefault = 600, kMost = 86400;
  const char* text = std::getenv("KORVANE_MCP_COMMAND_TIMEOUT");
  if (!text) return std::chrono::seconds(kDefault);
  uint64_t seconds = 0;
  const char* end = text + std::strlen(text);
  auto [at, fault] = std::from_chars(text, end, seconds);
  if (fault != std::errc() || at != end || seconds < 1 || seconds > kMost) return std::chrono::seconds(kDefault);
  return std::chrono::seconds(seconds);
}

// The end of a command tool's wait when the command has not ended: its time
// limit, or the call's stop (the client cancelled it, or closed the server's
// input). `why` gets the text the answer closes with.
asio::awaitable<void> command_deadline(const CallStop& stop, std::string& why) {
  using namespace asio::experimental::awaitable_operators;
  const std::chrono::seconds limit = command_time_limit();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (timer.async_wait(asio::use_awaitable) || stop.stopped());
  why = first.index() == 0 ? fmt::format("[timed out after {} s: the command was hung up]", limit.count())
                           : "[stopped: " + std::get<1>(first) + "]";
}

// The deadline of one command run, as exec_reporting takes it.
std::function<asio::awaitable<void>()> deadline_of(const ToolCall& call, std::string& why) {
  return [&stop = call.stop, &why] { return command_deadline(stop, why); };
}

// A command that succeeded answers with its standard output, and what it
// wrote to standard error after it. One that exited with another status,
// died by a signal or was stopped is a failure that shows the same and why
// it failed: failure and silence must not look alike.
ToolResult command_result(ssh::ExecReport report, const std::string& stop_reason) {
  std::string reason;
  if (report.stopped) {
    reason = stop_reason;
  } else if (!report.exit_signal.empty()) {
    reason = fmt::format("[killed by signal {}]", report.exit_signal);
  } else if (report.exit_status && *report.exit_status != 0) {
    reason = fmt::format("[exit code: {}]", *report.exit_status);
  } else if (report.err.empty()) {
    return std::move(report.out);
  }
  // Built at its final size, each output given back once copied: both may
  // be tens of megabytes.
  std::string text;
  text.reserve(report.out.size() + report.err.size() + 2 + reason.size());
  for (std::string* part : {&report.out, &report.err}) {
    if (part->empty()) continue;
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    text += *part;
    std::string().swap(*part);
  }
  if (reason.empty()) return text;
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += reason;
  return Err{ToolError::failed(std::move(text))};
}

// The command to run, refused before any connection is made when it cannot
// be run as given.
Result<std::string, ToolError> command_arg(const Json& arguments) {
  auto command = arg_str(arguments, "command");
  if (!command) return command;
  if (auto refused = ssh::command_refusal(*command)) return Err{ToolError::invalid_args(std::move(*refused))};
  return command;
}

}  // namespace

asio::awaitable<ToolResult> ssh_exec(const ToolCall& call) {
  auto host_id = arg_str(call.arguments, "host");
  if (!host_id) co_return Err{std::move(host_id).error()};
  auto command = command_arg(call.arguments);
  if (!command) co_return Err{std::move(command).error()};
  // Refused before any connection is made; an unknown id is connect_host's to report.
  if (const HostConfig* host = call.inventory.get(*host_id); host && !host->may_run(*command)) {
    co_return Err{ToolError::failed(host->policy_denial(*command))};
  }
  auto session = co_await connect_host(call.inventory, *host_id, call.stop);
  if (!session) co_return Err{std::move(session).error()};
  std::string stop_reason;
  auto output =
      co_await ssh::exec_reporting((*session)->handle(), std::move(command).value(), deadline_of(call, stop_reason));
  co_await release(std::move(session).value());
  if (!output) co_return Err{ToolError::failed("exec failed: " + output.error().to_string())};
  co_return command_result(std::move(output).value(), stop_reason);
}

asio::awaitable<ToolResult> session_open(const ToolCall& call) {
  auto host_id = arg_str(call.arguments, "host");
  if (!host_id) co_return Err{std::move(host_id).error()};
  const HostConfig* host = call.inventory.get(*host_id);
  if (!host) co_return Err{ToolError::invalid_args(call.inventory.unknown_host(*host_id))};
  if (host->blocked()) co_return Err{ToolError::failed(host->policy_denial())};
  std::string display_name = host->display_name();
  auto session = co_await connect_host(call.inventory, *host_id, call.stop);
  if (!session) co_return Err{std::move(session).error()};
  // A call stopped meanwhile gets no answer: nobody would learn the session's id.
  if (call.stop.requested()) {
    co_await release(std::move(session).value());
    co_return Err{ToolError::failed("[stopped: the session was not kept]")};
  }
  std::string id = call.store.insert(*host_id, display_name, std::move(session).value());
  Json result = Json::object();
  result["sessionId"] = id;
  result["hostId"] = *host_id;
  result["host"] = display_name;
  co_return pretty_result(result);
}

asio::awaitable<ToolResult> session_exec(const ToolCall& call) {
  auto id = arg_uuid(call.arguments, "session");
  if (!id) co_return Err{std::move(id).error()};
  auto command = command_arg(call.arguments);
  if (!command) co_return Err{std::move(command).error()};
  // The policy of the inventory as it is now, not as it was at session_open.
  if (auto host_id = call.store.host_id(*id)) {
    const HostConfig* host = call.inventory.get(*host_id);
    if (!host) {
      co_return Err{ToolError::failed("This host is no longer in the MCP inventory." + call.inventory.why_missing())};
    }
    if (!host->may_run(*command)) co_return Err{ToolError::failed(host->policy_denial(*command))};
  }
  std::string stop_reason;
  auto output = co_await call.store.exec(*id, std::move(command).value(), deadline_of(call, stop_reason));
  if (!output) co_return Err{ToolError::failed(std::move(output).error())};
  co_return command_result(std::move(output).value(), stop_reason);
}

asio::awaitable<ToolResult> session_close(const ToolCall& call) {
  auto id = arg_uuid(call.arguments, "session");
  if (!id) co_return Err{std::move(id).error()};
  const bool closed = co_await call.store.close(*id);
  co_return closed_answer(closed, "sessionId", *id);
}

asio::awaitable<ToolResult> session_list(const ToolCall& call) {
  Json result = Json::object();
  result["sessions"] = call.store.list();
  co_return pretty_result(result);
}


asio::awaitable<ToolResult> tunnel_open(const ToolCall& call) {
  auto session = arg_uuid(call.arguments, "session");
  if (!session) co_return Err{std::move(session).error()};
  // A session that is not kept is the store's to report.
  if (auto host_id = call.store.host_id(*session)) {
    const HostConfig* host = call.inventory.get(*host_id);
    if (!host) {
      co_return Err{ToolError::failed("This host is no longer in the MCP inventory." + call.inventory.why_missing())};
    }
    if (!host->may_write()) co_return Err{ToolError::failed(HostConfig::write_denial())};
  }
  const bool dynamic = call.arguments.is_object() && call.arguments.value("type", Json()) == "dynamic";
  auto local_port = arg_port(call.arguments, "localPort");
  if (!local_port) co_return Err{std::move(local_port).error()};
  Result<OpenedTunnel> opened = Err{std::string()};
  if (dynamic) {
    opened = co_await call.store.open_dynamic_tunnel(*session, local_port->value_or(0));
  } else {
    auto remote_host = arg_str(call.arguments, "remoteHost");
    if (!remote_host) co_return Err{std::move(remote_host).error()};
    auto remote_port = arg_port(call.arguments, "remotePort");
    if (!remote_port) co_return Err{std::move(remote_port).error()};
    if (arg_optional_str(call.arguments, "remotePort")) {
      co_return Err{ToolError::invalid_args("remotePort must be a number (such as 5432), not a string")};
    }
    if (!*remote_port) co_return Err{ToolError::invalid_args("remotePort is required for a local tunnel")};
    opened = co_await call.store.open_local_tunnel(*session, local_port->value_or(0), std::move(remote_host).value(),
                                                   **remote_port);
  }
  if (!opened) co_return Err{ToolError::failed(std::move(opened).error())};
  Json result = Json::object();
  result["tunnelId"] = opened->id;
  result["listenAddr"] = opened->listen_addr;
  co_return pretty_result(result);
}

asio::awaitable<ToolResult> tunnel_close(const ToolCall& call) {
  auto id = arg_uuid(call.arguments, "tunnel");
  if (!id) co_return Err{std::move(id).error()};
  const bool closed = co_await call.store.close_tunnel(*id);
  co_return closed_answer(closed, "tunnelId", *id);
}

asio::awaitable<ToolResult> tunnel_list(const ToolCall& call) {
  Json result = Json::object();
  result["tunnels"] = call.store.list_tunnels();
  co_return pretty_result(result);
}

}  // namespace korvane::mcp::tools
