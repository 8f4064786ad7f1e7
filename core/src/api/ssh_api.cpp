/*
 * Exposes the SSH session calls the GUI makes, on top of the process-wide session table. Long
 * operations (connect, agent connect, opening a shell) take the session out of the table with
 * begin_session_operation, await on it while it is out, and put it back with store. Short calls
 * (resize, write, read, stream attach, exit code) run inside with_session. Anything the table
 * hands back as removed is finished on the blocking pool by finish_off. Terminal reads and writes
 * that find a session closed remove it and answer with the connection-closed text.
 */
#include "api/ssh_api.h"

#include <chrono>

#include "ssh/ssh_sessions.h"
#include "async/blocking.h"
#include "bridge/memory_return.h"
#include "ssh/exec.h"
#include "ssh/host.h"

namespace korvane::api {

using ssh::SshSessions;
using ssh::SshSession;
using ssh::Removed;
using ssh::kSessionNotFound;
using ssh::kConnectionClosed;

namespace asio = boost::asio;

namespace {

// An id that does not parse gets a fresh random one. An auth method other than "key" or "agent"
// leaves the kind at SshHost's default, and a key id that does not parse becomes a
// default-constructed Uuid.
ssh::SshHost host_from_record(const FfiSshHost& record) {
  ssh::SshHost host;
  host.id = ssh::parse_uuid(record.id).value_or(ssh::random_uuid());
  host.name = record.name;
  host.host = record.host;
  host.port = record.port;
  host.username = record.username;
  if (record.auth_method == "key") {
    host.auth_method.kind = ssh::AuthMethod::Kind::PrivateKey;
    if (record.key_id) host.auth_method.key_id = ssh::parse_uuid(*record.key_id).value_or(ssh::Uuid{});
  } else if (record.auth_method == "agent") {
    host.auth_method.kind = ssh::AuthMethod::Kind::Agent;
  }
  host.created_at = std::chrono::system_clock::now();
  host.updated_at = std::chrono::system_clock::now();
  return host;
}

// The GUI's stream as the shell's output sink.
class StreamOutput final : public ssh::OutputSink {
 public:
  explicit StreamOutput(bridge::StreamSink<Bytes> sink) : sink_(std::move(sink)) {}
  // The shell's output reaches the GUI's sink here, and add_output's bool is handed back as push's
  // answer.
  bool push(Bytes item) override { return sink_.add_output(std::move(item)); }

 private:
  bridge::StreamSink<Bytes> sink_;
};

// Releasing a connection waits for its goodbye (a short grace at most on a
// stuck peer), which is no work for a runtime thread.
asio::awaitable<void> finish_off(Removed removed) {
  // An empty set queues no blocking job. Capturing removed by reference is sound because this
  // coroutine frame, which owns it, is suspended until run_blocking resumes it after the job.
  if (removed.empty()) co_return;
  auto job = [&removed] { removed.finish(); };
  co_await run_blocking(std::move(job));
}

// A session whose connection ended by itself is taken out of the table by
// the terminal calls that meet it; they answer "Connection closed".
asio::awaitable<Result<void>> sweep_closed(const std::string& id) {
  // This always returns the closed error, whether or not remove_if_closed found a session to
  // remove.
  co_await finish_off(SshSessions::get().remove_if_closed(id));
  co_return Err{std::string(kConnectionClosed)};
}

asio::awaitable<void> store(const std::string& id, std::unique_ptr<SshSession> session) {
  Removed removed;
  // Whatever session store_session hands back is finished off on the blocking pool rather than
  // destroyed on this thread.
  if (auto dropped = SshSessions::get().store_session(id, std::move(session))) removed.sessions.push_back(std::move(dropped));
  co_await finish_off(std::move(removed));
}

}  // namespace

asio::awaitable<std::string> create_session(FfiSshHost record) {
  auto session = std::make_unique<SshSession>(host_from_record(record));
  // The id text is read before the session is moved into the table. Whatever add hands back as
  // removed is finished before the id is returned.
  std::string id = session->id_text();
  co_await finish_off(SshSessions::get().add(id, std::move(session)));
  co_return id;
}

asio::awaitable<Result<void>> connect_session(std::string session_id, std::optional<std::string> password,
                                              std::optional<std::string> private_key,
                                              std::optional<std::string> passphrase,
                                              std::optional<FfiJumpConfig> jump) {
  auto& sessions = SshSessions::get();
  // The session leaves the table for the whole connect, so no table access is held during network
  // waits. A session already out for another operation makes this call fail with the error from
  // begin_session_operation.
  auto taken = sessions.begin_session_operation(session_id);
  if (!taken.ok()) co_return Err{std::move(taken.error())};
  std::unique_ptr<SshSession> session = std::move(*taken);
  auto connected =
      co_await session->connect(std::move(password), std::move(private_key), std::move(passphrase), std::move(jump));
  // The session is stored back before the outcome is checked, so a failed connect still leaves the
  // session in the table.
  co_await store(session_id, std::move(session));
  if (!connected.ok()) co_return Err{connected.error().to_string()};
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<std::string>>> connect_session_via_agent(std::string session_id,
                                                                             std::optional<std::string> preferred_key) {
  auto& sessions = SshSessions::get();
  auto taken = sessions.begin_session_operation(session_id);
  if (!taken.ok()) co_return Err{std::move(taken.error())};
  std::unique_ptr<SshSession> session = std::move(*taken);
  auto connected = co_await session->connect_agent(std::move(preferred_key));
  co_await store(session_id, std::move(session));
  if (!connected.ok()) co_return Err{connected.error().to_string()};
  // On success this returns the offered-key label from connect_agent.
  co_return std::optional<std::string>(std::move(*connected));
}

// A session out for an operation is disconnected when the operation ends.
asio::awaitable<void> disconnect_session(std::string session_id) {
  // An unknown id removes nothing, yet memory is still given back, since that call is
  // unconditional.
  co_await finish_off(SshSessions::get().remove(session_id));
  bridge::give_back_memory_after_close();
}

asio::awaitable<bool> is_session_connected(std::string session_id) {
  // An unknown id reads as not connected.
  co_return SshSessions::get().with_session(session_id,
                                            [](SshSession* session) { return session && session->connected(); });
}

asio::awaitable<std::vector<std::string>> cleanup_dead_sessions() {
  Removed removed;
  // remove_closed returns the ids of closed sessions and fills removed with what they leave to
  // finish. Memory is handed back only when at least one id was returned.
  auto dead = SshSessions::get().remove_closed(removed);
  co_await finish_off(std::move(removed));
  if (!dead.empty()) bridge::give_back_memory_after_close();
  co_return dead;
}

asio::awaitable<Result<void>> open_shell(std::string session_id, int32_t cols, int32_t rows) {
  auto& sessions = SshSessions::get();
  auto taken = sessions.begin_session_operation(session_id);
  if (!taken.ok()) co_return Err{std::move(taken.error())};
  std::unique_ptr<SshSession> session = std::move(*taken);
  // Follows the same take, await and store order as connect_session, so the session is back in the
  // table before any shell error is reported.
  auto opened = co_await session->open_shell(static_cast<uint32_t>(cols), static_cast<uint32_t>(rows));
  co_await store(session_id, std::move(session));
  if (!opened.ok()) co_return Err{opened.error().to_string()};
  co_return Result<void>{};
}

asio::awaitable<Result<void>> resize_terminal(std::string session_id, int32_t cols, int32_t rows) {
  // Only an unknown id produces an error here.
  co_return SshSessions::get().with_session(session_id, [&](SshSession* session) -> Result<void> {
    if (!session) return Err{std::string(kSessionNotFound)};
    session->resize_shell(static_cast<uint32_t>(cols), static_cast<uint32_t>(rows));
    return {};
  });
}

asio::awaitable<Result<void>> write_to_terminal(std::string session_id, Bytes data) {
  // closed is set inside the accessor and acted on after it returns, because sweep_closed awaits
  // and a plain lambda cannot co_await. The data for a closed session is dropped, and the caller
  // gets the connection-closed error.
  bool closed = false;
  auto written = SshSessions::get().with_session(session_id, [&](SshSession* session) -> Result<void> {
    if (!session) return Err{std::string(kSessionNotFound)};
    closed = session->is_closed();
    // Queued to the connection's own thread under the lock, so writes keep
    // the order of the calls; the lock is not held while they are sent.
    if (closed) return {};
    auto queued = session->write_shell(std::move(data));
    if (!queued) return Err{queued.error().to_string()};
    return {};
  });
  if (closed) co_return co_await sweep_closed(session_id);
  co_return written;
}

asio::awaitable<Result<Bytes>> read_terminal_output(std::string session_id) {
  bool closed = false;
  auto read = SshSessions::get().with_session(session_id, [&](SshSession* session) -> Result<Bytes> {
    if (!session) return Err{std::string(kSessionNotFound)};
    closed = session->is_closed();
    return session->output()->take_buffered();
  });
  // What the shell printed before the end is read first.
  if (closed && read && read->empty()) co_return Err{(co_await sweep_closed(session_id)).error()};
  co_return read;
}

asio::awaitable<Result<void>> terminal_output_stream(std::string session_id, bridge::StreamSink<Bytes> sink) {
  co_return SshSessions::get().with_session(session_id, [&](SshSession* session) -> Result<void> {
    if (!session) return Err{std::string(kSessionNotFound)};
    // The GUI's sink is wrapped as an OutputSink so the session's output is pushed to it.
    session->output()->attach(std::make_unique<StreamOutput>(std::move(sink)));
    return {};
  });
}

asio::awaitable<std::optional<int64_t>> terminal_shell_exit(std::string session_id) {
  co_return SshSessions::get().with_session(session_id, [](SshSession* session) -> std::optional<int64_t> {
    if (!session) return std::nullopt;
    // An unknown id gives nullopt, the same as whatever exit_code reports when there is no code.
    return session->output()->exit_code();
  });
}

asio::awaitable<Result<TextBlock>> exec_command(std::string session_id, std::string command) {
  // Lookup errors pass through as strings, and errors from running the command go through
  // to_string.
  auto handle = SshSessions::get().session_for_call(session_id);
  if (!handle.ok()) co_return Err{std::move(handle.error())};
  auto output = co_await ssh::exec_output(std::move(*handle), std::move(command));
  if (!output.ok()) co_return Err{output.error().to_string()};
  co_return std::move(*output);
}

}  // namespace korvane::api
