// korvane-mcp: the MCP server an AI assistant starts. JSON-RPC 2.0 on
// standard input and output, one JSON object per line, one request at a time.
// Standard output carries nothing but replies; notes go to standard error.
#include <malloc.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/blocking.h"
#include "async/cpus.h"
#include "async/runtime.h"
#include "config.h"
#include "json.h"
#include "notes.h"
#include "request_line.h"
#include "sessions.h"
#include "text_helpers.h"
#include "input_hangup.h"
#include "tools.h"
#include "unicode_text.h"

namespace korvane::mcp {

namespace {

namespace asio = boost::asio;

constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kParseError = -32700;

// One line of standard input, or the mark of one longer than a request may be.
struct Line {
  std::string text;
  bool too_long = false;
};

// Standard input, line by line through an 8 KiB buffer. A line longer than
// kMaxRequestLine is read to its end but not kept.
class LineReader {
 public:
  // The next line without its LF (and a CR before it); none at end of input
  // or when reading fails.
  std::optional<Line> next() {
    Line line;
    for (;;) {
      if (pos_ == len_) {
        ssize_t n = ::read(STDIN_FILENO, buffer_, sizeof buffer_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          if (n == 0 && (line.too_long || !line.text.empty())) return line;
          return std::nullopt;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(n);
      }
      std::string_view chunk(buffer_ + pos_, len_ - pos_);
      size_t lf = chunk.find('\n');
      std::string_view part = chunk.substr(0, lf);
      pos_ = lf == std::string_view::npos ? len_ : pos_ + lf + 1;
      if (!line.too_long && line.text.size() + part.size() > kMaxRequestLine + 1) {  // + 1: a CR before the LF
        line.too_long = true;
        std::string().swap(line.text);
      }
      if (!line.too_long) line.text.append(part);
      if (lf == std::string_view::npos) continue;
      if (line.text.ends_with('\r')) line.text.pop_back();
      if (line.text.size() > kMaxRequestLine) {
        line.too_long = true;
        std::string().swap(line.text);
      }
      return line;
    }
  }

 private:
  char buffer_[8192];
  size_t pos_ = 0;
  size_t len_ = 0;
};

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

asio::awaitable<Inventory> load_inventory_for_call() {
  auto inventory = co_await run_blocking([] { return Inventory::load(); });
  co_return inventory ? std::move(inventory).value() : Inventory{};
}

asio::awaitable<Outcome> call_tool(Json& request, SessionStore& store) {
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
  auto outcome = co_await tools::call(tool, std::move(args), inventory, store);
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

asio::awaitable<Outcome> handle_request(const std::string& method, Json& request, SessionStore& store) {
  if (method == "ping") co_return Json::object();
  if (method == "initialize") co_return initialize_result();
  if (method == "tools/list") co_return Json{{"tools", tools::list()}};
  if (method == "tools/call") co_return co_await call_tool(request, store);
  co_return RpcError{kMethodNotFound, "method not found: " + method};
}

asio::awaitable<void> serve() {
  auto start = co_await run_blocking([] { return Inventory::load(); });
  if (start) {
    note(fmt::format("korvane-mcp: started with {} host(s)", start->hosts.size()));
  } else {
    note(fmt::format("korvane-mcp: inventory not loaded yet: {}", start.error()));
  }

  SessionStore store;
  // Lambdas below capture by reference only: the frame outlives every await.
  LineReader reader;
  for (;;) {
    std::optional<Line> line = co_await run_blocking([&reader] { return reader.next(); });
    if (!line) break;

    std::string id = "null";
    Outcome outcome;
    if (line->too_long) {
      outcome = RpcError{kInvalidRequest, fmt::format("request line longer than {} MiB: skipped", kMaxRequestLine >> 20)};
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
        outcome = co_await handle_request(name, request.value, store);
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

}  // namespace

}  // namespace korvane::mcp

int main() {
  // A reader that goes away must show as a failed write, not end us by signal.
  std::signal(SIGPIPE, SIG_IGN);
  // glibc raises the size from which it maps memory of its own for a block to
  // the largest block freed so far (up to 32 MiB); after one large answer,
  // the buffers of the next come from the heap and stay resident once freed.
  // Held at its default, every large buffer goes back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  std::unique_ptr<korvane::AsyncRuntime> runtime;
  try {
    runtime = std::make_unique<korvane::AsyncRuntime>(std::max<size_t>(2, korvane::available_cpus()));
  } catch (const std::exception& e) {
    korvane::mcp::note(fmt::format("Failed building the Runtime: {}", e.what()));
    return 101;
  }
  auto done = boost::asio::co_spawn(runtime->executor(), korvane::mcp::serve(), boost::asio::use_future);
  try {
    done.get();
  } catch (const std::exception& e) {
    korvane::mcp::note(fmt::format("korvane-mcp: internal error: {}", e.what()));
    return 101;
  }
  korvane::mcp::forget_input_hangup();
  runtime.reset();
  return 0;
}
