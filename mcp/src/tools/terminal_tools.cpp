#include "tools/terminal_tools.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "async/strands.h"
#include "tools/gui_control.h"

namespace korvane::mcp::tools {

namespace asio = boost::asio;

namespace {

// What a "session.run" answer says: its output text and, when it is an
// integer that fits 64 signed bits, its exit code (1.0, "1" and 2^64-1 do not).
struct RunOutcome {
  std::string output;
  std::optional<int64_t> exit_code;
};

RunOutcome read_run(const Json& result) {
  RunOutcome outcome;
  if (!result.is_object()) return outcome;
  if (auto output = result.find("output"); output != result.end() && output->is_string()) {
    outcome.output = gui_control::strip_ansi(output->get<std::string>());
  }
  if (auto code = result.find("exitCode"); code != result.end()) {
    if (code->is_number_unsigned()) {
      uint64_t value = code->get<uint64_t>();
      if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) outcome.exit_code = static_cast<int64_t>(value);
    } else if (code->is_number_integer()) {
      outcome.exit_code = code->get<int64_t>();
    }
  }
  return outcome;
}

// Where terminal_run_many's tasks report.
using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<Json>)>;

// One tab's entry of terminal_run_many.
asio::awaitable<Json> run_in_tab(std::string tab_id, std::string command, uint64_t timeout) {
  auto result = co_await gui_control::run(tab_id, std::move(command), timeout);
  Json entry = Json::object();
  entry["tabId"] = std::move(tab_id);
  entry["ok"] = result.ok();
  if (!result) {
    entry["error"] = std::move(result).error();
    co_return entry;
  }
  RunOutcome outcome = read_run(*result);
  entry["output"] = std::move(outcome.output);
  entry["exitCode"] = outcome.exit_code ? Json(*outcome.exit_code) : Json(nullptr);
  co_return entry;
}

// `wait` as a task that never throws: a race that loses a task to an
// exception waits for the other one, and a call nobody stops would never be
// answered. What it threw is kept for the caller to throw again.
asio::awaitable<std::optional<ToolResult>> without_throwing(asio::awaitable<ToolResult> wait,
                                                            std::exception_ptr& thrown) {
  try {
    co_return co_await std::move(wait);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_return std::nullopt;
}

}  // namespace

asio::awaitable<ToolResult> unless_stopped(asio::awaitable<ToolResult> wait, const CallStop& stop) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr thrown;
  auto first = co_await (without_throwing(std::move(wait), thrown) || stop.stopped());
  if (first.index() == 1) {
    co_return Err{ToolError::failed("[stopped waiting for the Korvane app: " + std::get<1>(std::move(first)) + "]")};
  }
  if (thrown) std::rethrow_exception(thrown);
  co_return std::move(*std::get<0>(std::move(first)));
}

namespace {

asio::awaitable<ToolResult> requested(std::string method, Json params) {
  auto result = co_await gui_control::request(std::move(method), std::move(params));
  if (!result) co_return Err{ToolError::failed(std::move(result).error())};
  co_return pretty_result(*result);
}

asio::awaitable<ToolResult> opened(std::string host_id) {
  auto result = co_await gui_control::open_session(std::move(host_id));
  if (!result) co_return Err{ToolError::failed(std::move(result).error())};
  co_return pretty_result(*result);
}

asio::awaitable<ToolResult> ran(std::string tab_id, std::string command, uint64_t timeout) {
  auto result = co_await gui_control::run(std::move(tab_id), std::move(command), timeout);
  if (!result) co_return Err{ToolError::failed(std::move(result).error())};
  RunOutcome outcome = read_run(*result);
  if (outcome.exit_code && *outcome.exit_code != 0) outcome.output += fmt::format("\n[exit code: {}]", *outcome.exit_code);
  co_return std::move(outcome.output);
}

}  // namespace

asio::awaitable<ToolResult> passed_on(std::string method, Json params, const CallStop& stop) {
  co_return co_await unless_stopped(requested(std::move(method), std::move(params)), stop);
}

asio::awaitable<ToolResult> terminal_sessions(const ToolCall& call) {
  co_return co_await passed_on("sessions.listOpen", Json::object(), call.stop);
}

asio::awaitable<ToolResult> terminal_hosts(const ToolCall& call) {
  co_return co_await passed_on("hosts.list", Json::object(), call.stop);
}

asio::awaitable<ToolResult> terminal_open(const ToolCall& call) {
  auto host_id = arg_str(call.arguments, "hostId");
  if (!host_id) co_return Err{std::move(host_id).error()};
  co_return co_await unless_stopped(opened(std::move(host_id).value()), call.stop);
}

asio::awaitable<ToolResult> terminal_run(const ToolCall& call) {
  auto tab_id = arg_str(call.arguments, "tabId");
  if (!tab_id) co_return Err{std::move(tab_id).error()};
  auto command = arg_str(call.arguments, "command");
  if (!command) co_return Err{std::move(command).error()};
  co_return co_await unless_stopped(
      ran(std::move(tab_id).value(), std::move(command).value(), run_timeout(call.arguments)), call.stop);
}

namespace {

// Waits for every tab's task in turn, in the order they finish.
asio::awaitable<ToolResult> collected(std::shared_ptr<Done> done, size_t tabs) {
  Json results = Json::array();
  bool any_ok = false;
  for (size_t finished = 0; finished < tabs; ++finished) {
    std::optional<Json> entry = co_await done->async_receive(asio::use_awaitable);
    if (!entry) continue;
    any_ok = any_ok || (*entry)["ok"] == true;
    results.push_back(std::move(*entry));
  }
  Json answer = Json::object();
  answer["results"] = std::move(results);
  auto text = pretty_result(answer);
  // A run that reached no tab at all failed, whatever each entry says.
  if (text && tabs > 0 && !any_ok) co_return Err{ToolError::failed(std::move(text).value())};
  co_return text;
}

}  // namespace

asio::awaitable<ToolResult> terminal_run_many(const ToolCall& call) {
  const Json* tab_ids = nullptr;
  if (call.arguments.is_object()) {
    if (auto it = call.arguments.find("tabIds"); it != call.arguments.end() && it->is_array()) tab_ids = &*it;
  }
  if (!tab_ids) co_return Err{ToolError::invalid_args("missing 'tabIds' (array)")};
  auto command = arg_str(call.arguments, "command");
  if (!command) co_return Err{std::move(command).error()};
  const uint64_t timeout = run_timeout(call.arguments);

  std::vector<std::string> tabs;
  for (const auto& id : *tab_ids) {
    if (id.is_string()) tabs.push_back(id.get<std::string>());
  }
  // Every task starts, on a strand of its own, before any is awaited; each
  // reports once, with its entry or with nothing when it ended abnormally
  // (on a channel that outlives a stopped wait).
  auto exec = co_await asio::this_coro::executor;
  auto done = std::make_shared<Done>(exec, tabs.size());
  for (auto& tab : tabs) {
    auto report = [done](std::exception_ptr failure, Json entry) {
      std::optional<Json> reported;
      if (!failure) reported = std::move(entry);
      done->try_send(boost::system::error_code{}, std::move(reported));
    };
    asio::co_spawn(new_strand(exec), run_in_tab(std::move(tab), *command, timeout), std::move(report));
  }
  co_return co_await unless_stopped(collected(std::move(done), tabs.size()), call.stop);
}

}  // namespace korvane::mcp::tools
