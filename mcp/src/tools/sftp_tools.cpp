#include "tools/sftp_tools.h"

#include <fmt/format.h>

#include "crypto/base64.h"
#include "hosts/host_connection.h"
#include "hosts/sessions.h"
#include "ssh/session.h"
#include "ssh/sftp_protocol.h"
#include "text_helpers.h"

namespace korvane::mcp::tools {

namespace asio = boost::asio;
using ssh::SftpClient;
using ssh::SshSession;

namespace {

// The most sftp_get reads.
constexpr uint64_t kGetCap = uint64_t{4} << 20;

// The operation of one tool on the SFTP client of a fresh connection.
using Operation = std::function<asio::awaitable<ToolResult>(std::shared_ptr<SftpClient>)>;

// Refuses a host whose policy keeps the agent from files, before any
// connection; an unknown id is connect_host's to report.
std::optional<ToolError> refused(const ToolCall& call, const std::string& host_id, bool writes) {
  const HostConfig* host = call.inventory.get(host_id);
  if (!host || host->may_write()) return std::nullopt;
  return ToolError::failed(writes ? HostConfig::write_denial() : HostConfig::read_denial());
}

// Opens SFTP on the session and runs the operation, into `out`.
asio::awaitable<void> run_on(SshSession& session, Operation operation, ToolResult& out) {
  if (auto opened = co_await session.open_sftp(); !opened) {
    out = Err{ToolError::failed("sftp open failed: " + opened.error().to_string())};
  } else if (auto sftp = session.sftp_handle(); !sftp) {
    out = Err{ToolError::failed(sftp.error().to_string())};
  } else {
    out = co_await operation(std::move(*sftp));
  }
}

// Connects, opens SFTP, runs the operation and disconnects, whatever the
// operation gave. Neither a slow transfer nor a server that stops answering
// outlasts the call's stop: the connection, the call's own, is aborted,
// which fails at once whatever waits on it.
asio::awaitable<ToolResult> on_host(const ToolCall& call, const std::string& host_id, Operation operation) {
  auto session = co_await connect_host(call.inventory, host_id, call.stop);
  if (!session) co_return Err{std::move(session).error()};
  ToolResult result = Err{ToolError::failed("")};
  ssh::Connection* connection = (*session)->handle().get();
  auto stopped = co_await stopped_during(run_on(**session, std::move(operation), result), call.stop,
                                         [connection] { connection->abort(); });
  co_await release(std::move(session).value());
  if (stopped) co_return Err{ToolError::failed("[stopped: " + *stopped + "]")};
  co_return result;
}

// What the path of a failed operation had to be.
enum class Wanted { File, Directory };

// The failure of an operation on `path`: the path, and what the server's
// refusal leaves vague ("Failure" for a directory read as a file): whether
// the path is there and what it is, asked of the server afterwards.
asio::awaitable<ToolError> failure(std::shared_ptr<SftpClient> sftp, const std::string& path, Wanted wanted,
                                   std::string_view failed, const KorvaneError& error) {
  auto attrs = co_await sftp->stat(path, true);
  if (attrs.ok() && *attrs) {
    const bool is_dir = (*attrs)->file_type() == ssh::sftp::kTypeDirectory;
    if (is_dir && wanted == Wanted::File) {
      co_return ToolError::failed(fmt::format("{}: {} is a directory", failed, path));
    }
    if (!is_dir && wanted == Wanted::Directory) {
      co_return ToolError::failed(fmt::format("{}: {} is not a directory", failed, path));
    }
  }
  co_return ToolError::failed(fmt::format("{}: {}: {}", failed, path, error.to_string()));
}

Json entry_json(const ssh::FileEntry& e) {
  Json entry = Json::object();
  entry["name"] = e.name;
  entry["path"] = e.path;
  entry["isDir"] = e.is_dir;
  entry["isSymlink"] = e.is_symlink;
  entry["size"] = e.size;
  entry["permissions"] = e.permissions;
  entry["modified"] = e.modified ? Json(*e.modified) : Json(nullptr);
  return entry;
}

}  // namespace

asio::awaitable<ToolResult> sftp_list(const ToolCall& call) {
  auto host_id = arg_str(call.arguments, "host");
  if (!host_id) co_return Err{std::move(host_id).error()};
  auto path = arg_str(call.arguments, "path");
  if (!path) co_return Err{std::move(path).error()};
  if (auto refusal = refused(call, *host_id, false)) co_return Err{std::move(*refusal)};
  Operation list = [path = *path](std::shared_ptr<SftpClient> sftp) -> asio::awaitable<ToolResult> {
    auto entries = co_await SshSession::sftp_list_dir(sftp, path);
    if (!entries) co_return Err{co_await failure(sftp, path, Wanted::Directory, "list failed", entries.error())};
    Json listed = Json::array();
    for (const auto& e : *entries) listed.push_back(entry_json(e));
    Json result = Json::object();
    result["path"] = path;
    result["entries"] = std::move(listed);
    co_return pretty_result(result);
  };
  co_return co_await on_host(call, *host_id, std::move(list));
}

asio::awaitable<ToolResult> sftp_get(const ToolCall& call) {
  auto host_id = arg_str(call.arguments, "host");
  if (!host_id) co_return Err{std::move(host_id).error()};
  auto path = arg_str(call.arguments, "path");
  if (!path) co_return Err{std::move(path).error()};
  if (auto refusal = refused(call, *host_id, false)) co_return Err{std::move(*refusal)};
  Operation get = [path = *path](std::shared_ptr<SftpClient> sftp) -> asio::awaitable<ToolResult> {
    auto bytes = co_await SshSession::sftp_read_file_capped(sftp, path, kGetCap);
    if (!bytes) co_return Err{co_await failure(sftp, path, Wanted::File, "read failed", bytes.error())};
    bool text = !utf8_error(bytes->view());
    Json result = Json::object();
    result["path"] = path;
    result["encoding"] = text ? "utf-8" : "base64";
    result["size"] = bytes->size();
    result["content"] = text ? bytes->str() : crypto::base64_encode(bytes->span());
    co_return pretty_result(result);
  };
  co_return co_await on_host(call, *host_id, std::move(get));
}

asio::awaitable<ToolResult> sftp_put(const ToolCall& call) {
  auto host_id = arg_str(call.arguments, "host");
  if (!host_id) co_return Err{std::move(host_id).error()};
  auto path = arg_str(call.arguments, "path");
  if (!path) co_return Err{std::move(path).error()};
  auto content = arg_str(call.arguments, "content");
  if (!content) co_return Err{std::move(content).error()};
  const bool base64 = call.arguments.is_object() && call.arguments.value("base64", Json()) == Json(true);
  if (auto refusal = refused(call, *host_id, true)) co_return Err{std::move(*refusal)};
  Bytes data;
  if (base64) {
    auto decoded = crypto::base64_decode(*content);
    if (!decoded) co_return Err{ToolError::invalid_args("invalid base64 content: " + decoded.error())};
    data = std::move(*decoded);
  } else {
    data = Bytes(*content);
  }
  Operation put = [path = *path, data = std::move(data)](std::shared_ptr<SftpClient> sftp) -> asio::awaitable<ToolResult> {
    const size_t size = data.size();
    auto written = co_await SshSession::sftp_write_file(sftp, path, data);
    if (!written) co_return Err{co_await failure(sftp, path, Wanted::File, "write failed", written.error())};
    Json result = Json::object();
    result["path"] = path;
    result["bytesWritten"] = size;
    co_return pretty_result(result);
  };
  co_return co_await on_host(call, *host_id, std::move(put));
}

}  // namespace korvane::mcp::tools
