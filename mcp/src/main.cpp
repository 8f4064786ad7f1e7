// korvane-mcp: the MCP server an AI assistant starts. JSON-RPC 2.0 on
// standard input and output, one JSON object per line, one request at a time.
// Standard output carries nothing but replies; notes go to standard error.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/blocking.h"
#include "async/cpus.h"
#include "async/runtime.h"
#include "async/strands.h"
#include "hosts/config.h"
#include "hosts/sessions.h"
#include "log.h"
#include "server/call_stop.h"
#include "server/held_lines.h"
#include "server/input_lines.h"
#include "server/json.h"
#include "server/notes.h"
#include "server/request_line.h"
#include "text_helpers.h"
#include "tools/tools.h"
#include "unicode_text.h"
#include "util/heap.h"

namespace korvane::mcp {

namespace {

namespace asio = boost::asio;

constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kParseError = -32700;

// Writes all of `bytes` to standard output; false when it fails or accepts
// nothing (the reader has gone).
bool write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Json tool_text(std::string text, bool is_error) {
  Json content = Json::object();
  content["type"] = "text";
  content["text"] = std::move(text);
  Json result = Json::object();
  result["content"] = Json::array({std::move(content)});
  result["isError"] = is_error;
  return result;
}

Json initialize_result() {
  Json capabilities = Json::object();
  capabilities["tools"] = Json::object();
  Json server = Json::object();
  server["name"] = "korvane";
  server["version"] = "0.1.0";
  Json result = Json::object();
  result["protocolVersion"] = "2024-11-05";
  result["capabilities"] = std::move(capabilities);
  result["serverInfo"] = std::move(server);
  return result;
}

// An inventory that cannot be read is an empty one that says why.
asio::awaitable<Inventory> load_inventory_for_call() {
  auto inventory = co_await run_blocking([] { return Inventory::load(); });
  if (inventory) co_return std::move(inventory).value();
  Inventory empty;
  empty.unreadable = std::move(inventory).error();
  co_return empty;
}

asio::awaitable<Outcome> call_tool(Json& request, SessionStore& store, const CallStop& stop) {
  auto params = request.find("params");
  if (params == request.end()) co_return RpcError{kInvalidParams, "missing params"};
  if (!params->is_object()) co_return RpcError{kInvalidParams, "missing tool name"};
  auto name = params->find("name");
  if (name == params->end() || !name->is_string()) co_return RpcError{kInvalidParams, "missing tool name"};
  std::string tool = name->get<std::string>();
  // Moved, not copied: an sftp_put's content may be most of the line.
  auto arguments = params->find("arguments");
  Json args = arguments == params->end() ? Json::object() : std::move(*arguments);

  Inventory inventory = co_await load_inventory_for_call();
  auto outcome = co_await tools::call(tool, std::move(args), inventory, store, stop);
  if (outcome) co_return tool_text(std::move(outcome).value(), false);
  ToolError error = std::move(outcome).error();
  switch (error.kind) {
    case ToolError::Kind::NoSuchTool:
      co_return RpcError{kMethodNotFound, "method not found: " + tool};
    case ToolError::Kind::InvalidArgs:
      co_return RpcError{kInvalidParams, std::move(error.message)};
    case ToolError::Kind::Failed:
      break;
  }
  co_return tool_text(std::move(error.message), true);
}

asio::awaitable<Outcome> handle_request(const std::string& method, Json& request, SessionStore& store,
                                        const CallStop& stop) {
  if (method == "ping") co_return Json::object();
  if (method == "initialize") co_return initialize_result();
  if (method == "tools/list") co_return Json{{"tools", tools::list()}};
  if (method == "tools/call") co_return co_await call_tool(request, store, stop);
  co_return RpcError{kMethodNotFound, "method not found: " + method};
}

// What a request's task hands back to the loop that waits for it. The
// task's completion owns a share, as it owns the waker it rings: once `done`
// is seen the loop may go on, end, and free everything in its frames while
// the completion has still to ring.
struct RequestEnd {
  Outcome outcome;
  std::exception_ptr failure;
  std::atomic<bool> done = false;
};

// Holds the lines that have come, as far as there is room; true when one of
// them cancels the request `id` (that line is not held).
bool hold_what_came(InputLines& input, HeldLines& held, const Json& id) {
  bool cancelled = false;
  while (held.has_room()) {
    auto line = input.take();
    if (!line) break;
    auto cancels = cancelled_request(*line);
    if (cancels && *cancels == id) {
      cancelled = true;
    } else {
      held.push(std::move(*line), std::move(cancels));
    }
  }
  return cancelled;
}

// Serves one request while reading input beside it: the client cancelling
// it (the result is then none) or the end of input stops it (`stop`), and
// every other line is held in `held` for its turn. A request the client
// cancelled while it waited for its turn is never started.
asio::awaitable<std::optional<Outcome>> serve_request(const std::string& method, Json& request,
                                                      SessionStore& store, InputLines& input, HeldLines& held) {
  // A copy: the request's task moves its arguments out of it meanwhile.
  const Json id = request.at("id");
  // Every line in `held` came after this request.
  if (held.take_cancel_of(id) || hold_what_came(input, held, id)) co_return std::nullopt;

  auto executor = co_await asio::this_coro::executor;
  CallStop stop(executor);
  // The request runs as a task of its own, on a strand of its own, that
  // wakes this watch when it ends; nothing is cancelled on either side, so
  // no line is lost. Its references into these frames stay good: the watch
  // leaves only once the task has ended.
  auto end = std::make_shared<RequestEnd>();
  asio::co_spawn(new_strand(executor), handle_request(method, request, store, stop),
                 [end, waker = input.waker()](std::exception_ptr failure, Outcome outcome) {
                   end->failure = failure;
                   end->outcome = std::move(outcome);
                   end->done = true;
                   waker.wake();
                 });
  bool cancelled = false;
  while (!end->done) {
    if (hold_what_came(input, held, id)) {
      cancelled = true;
      stop.stop("the client cancelled the call");
    }
    if (input.ended()) stop.stop("the server's input closed");
    if (!end->done) co_await input.wait();
  }
  if (end->failure) std::rethrow_exception(end->failure);
  // A cancelled request is not answered.
  if (cancelled) co_return std::nullopt;
  co_return std::move(end->outcome);
}

asio::awaitable<void> serve() {
  auto start = co_await run_blocking([] { return Inventory::load(); });
  if (start) {
    note(fmt::format("korvane-mcp: started with {} host(s)", start->hosts.size()));
    if (auto warning = exposed_secrets(*start)) note(*warning);
  } else {
    note(fmt::format("korvane-mcp: inventory not loaded yet: {}", start.error()));
  }

  auto executor = co_await asio::this_coro::executor;
  SessionStore store;
  InputLines input(executor);
  HeldLines held;
  // Lambdas below capture by reference only: the frame outlives every await.
  for (;;) {
    std::optional<Line> line;
    if (held.empty()) {
      line = co_await input.next();
    } else {
      line = held.take();
    }
    if (!line) break;

    std::string id = "null";
    Outcome outcome;
    if (line->too_long) {
      outcome =
          RpcError{kInvalidRequest, fmt::format("request line longer than {} MiB: skipped", kMaxRequestLine >> 20)};
    } else if (auto bad = utf8_error(line->text)) {
      // Answered rather than ending the server, which would drop every kept session.
      outcome = RpcError{kParseError, "parse error: the line is not valid UTF-8 (" + *bad + ")"};
    } else {
      std::string_view text = trim_unicode_space(line->text);
      if (text.empty()) continue;
      auto parsed = parse_line(text);
      std::string().swap(line->text);  // the parsed value holds all that is needed now
      if (auto* fault = std::get_if<BadJson>(&parsed)) {
        note("korvane-mcp: bad JSON: " + fault->description);
        continue;
      }
      if (auto* refusal = std::get_if<RpcError>(&parsed)) {
        outcome = std::move(*refusal);
      } else {
        auto& request = std::get<ParsedLine>(parsed);
        // Notifications (no id) and batches are neither handled nor answered.
        if (!request.value.is_object() || !request.value.contains("id")) continue;
        auto method = request.value.find("method");
        std::string name = method != request.value.end() && method->is_string() ? method->get<std::string>() : "";
        id = id_text(request);
        auto served = co_await serve_request(name, request.value, store, input, held);
        if (!served) continue;
        outcome = std::move(*served);
      }
    }
    // The reply goes out as it is serialised, never whole in memory, and on
    // the blocking pool: a reader slow to take a large answer holds up no
    // runtime thread.
    bool written = co_await run_blocking([&] { return write_reply(id, std::move(outcome), write_out); });
    if (!written) break;
  }
  co_await store.close_all();
}

// KORVANE_LOG, as the library reads it ("info,korvane_core::ssh=debug"),
// picks what of the SSH code's events the server writes to standard error;
// without it the server writes only its own notes.
void log_from_environment() {
  const char* value = std::getenv("KORVANE_LOG");
  if (!value || !*value) return;
  auto filter = utf8_error(value) ? Result<log::Filter>(Err{std::string("the value is not valid UTF-8")})
                                  : log::Filter::parse(value);
  if (!filter) {
    note(fmt::format("korvane-mcp: ignoring KORVANE_LOG: {}", filter.error()));
    return;
  }
  if (auto installed = log::install(std::move(filter).value(), log::Output::StandardError); !installed) {
    note(fmt::format("korvane-mcp: ignoring KORVANE_LOG: {}", installed.error()));
  }
}

}  // namespace

}  // namespace korvane::mcp

int main() {
  // A reader that goes away must show as a failed write, not end us by signal.
  std::signal(SIGPIPE, SIG_IGN);
  // It runs for a whole working day: large answers' buffers go back to the
  // system when freed (util/heap.h), as in the library.
  korvane::heap::hold_thresholds();
  korvane::mcp::log_from_environment();
  std::unique_ptr<korvane::AsyncRuntime> runtime;
  try {
    runtime = std::make_unique<korvane::AsyncRuntime>(std::max<size_t>(2, korvane::available_cpus()));
  } catch (const std::exception& e) {
    korvane::mcp::note(fmt::format("Failed building the Runtime: {}", e.what()));
    return 101;
  }
  auto done = boost::asio::co_spawn(korvane::new_strand(runtime->executor()), korvane::mcp::serve(),
                                    boost::asio::use_future);
  int status = 0;
  try {
    done.get();
  } catch (const std::exception& e) {
    korvane::mcp::note(fmt::format("korvane-mcp: internal error: {}", e.what()));
    status = 101;
  }
  // The thread that wrote the last reply may still be posting to the runtime.
  korvane::wait_blocking_jobs_done();
  runtime.reset();
  return status;
}
