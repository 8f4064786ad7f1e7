#include "telnet/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <tuple>
#include <memory>

#include "async/bounded_queue.h"
#include "async/strands.h"
#include "log.h"
#include "net/host_text.h"
#include "net/tcp_connect.h"
#include "telnet/negotiation.h"
#include "util/process_wide.h"
#include "util/session_table.h"

namespace korvane::telnet {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* kTarget = "korvane_core::telnet";

using RequestQueue = BoundedQueue<Request>;
using OutputQueue = BoundedQueue<Bytes>;

// Closes the session's socket on its task's strand, from any thread. A task
// held in a write that a server which stops reading never lets finish
// learns of a disconnect only this way.
class HangUp {
 public:
  HangUp(asio::strand<asio::any_io_executor> strand, std::weak_ptr<tcp::socket> socket)
      : strand_(std::move(strand)), socket_(std::move(socket)) {}
  void operator()() const {
    asio::post(strand_, [socket = socket_] {
      if (auto open = socket.lock()) {
        boost::system::error_code ignored;
        open->close(ignored);
      }
    });
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::weak_ptr<tcp::socket> socket_;  // the task's, gone once the task has ended
};

// A table entry. Closing it (or dropping it) closes both queues and the
// connection, which ends the session's task.
class Handle {
 public:
  Handle(std::shared_ptr<RequestQueue> requests, std::shared_ptr<OutputQueue> output, HangUp hang_up)
      : requests_(std::move(requests)), output_(std::move(output)), hang_up_(std::move(hang_up)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }

  const std::shared_ptr<RequestQueue>& requests() const { return requests_; }
  OutputQueue& output() const { return *output_; }
  bool owned_by(const OutputQueue* output) const { return output_.get() == output; }
  // The task closes the output queue when the connection ends, after its
  // last chunk; what it queued before stays readable.
  bool ended() const { return output_->closed(); }
  void close() {
    requests_->close();
    output_->close();
    hang_up_();
  }

 private:
  std::shared_ptr<RequestQueue> requests_;
  std::shared_ptr<OutputQueue> output_;
  HangUp hang_up_;
};

SessionTable<Handle>& table() { return process_wide<SessionTable<Handle>>(); }

struct Task {
  std::string id;
  std::string terminal_type;
  WindowSize window;
  std::shared_ptr<tcp::socket> socket;  // shared only with the entry's HangUp, weakly
  std::shared_ptr<RequestQueue> requests;
  std::shared_ptr<OutputQueue> output;
};

// How a turn of the session loop went on.
enum class Turn { Continue, StopWriting, End };

asio::awaitable<Turn> write_request(Task& task) {
  std::optional<Request> request = task.requests->try_receive();
  if (!request) {
    // Closed and drained: the GUI disconnected or replaced the session.
    co_return task.requests->closed() ? Turn::End : Turn::Continue;
  }
  auto [ec, n] = co_await asio::async_write(*task.socket, asio::buffer(request->wire.data(), request->wire.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (!task.output->closed()) log::error(kTarget, "Telnet write error: {}", ec.message());
    co_return Turn::StopWriting;
  }
  if (request->window) task.window = *request->window;
  co_return Turn::Continue;
}

asio::awaitable<Turn> handle_read(Task& task, boost::system::error_code ec, size_t n, const uint8_t* buffer,
                                  Pending& pending) {
  if (ec == asio::error::eof) {
    log::info(kTarget, "Telnet connection closed: {}", task.id);
    co_return Turn::End;
  }
  if (ec) {
    if (!task.output->closed()) log::error(kTarget, "Telnet read error: {}", ec.message());
    co_return Turn::End;
  }
  Incoming in = process_incoming({buffer, n}, pending, task.terminal_type, task.window.cols, task.window.rows);
  for (const Bytes& reply : in.replies) {
    auto [write_error, written] = co_await asio::async_write(*task.socket, asio::buffer(reply.data(), reply.size()),
                                                             asio::as_tuple(asio::use_awaitable));
    if (!write_error) continue;
    if (task.output->closed()) co_return Turn::End;  // the GUI disconnected, which closed the socket
    log::error(kTarget, "Failed to send telnet negotiation: {}", write_error.message());
  }
  if (in.data.empty()) co_return Turn::Continue;
  auto [send_error] = co_await task.output->async_send(std::move(in.data), asio::as_tuple(asio::use_awaitable));
  if (send_error) {
    log::debug(kTarget, "Telnet output channel closed");
    co_return Turn::End;
  }
  co_return Turn::Continue;
}

// Removes the session's entry unless it was replaced meanwhile, or output is
// still waiting to be read (then take_output removes it).
void finish(Task& task) {
  task.requests->close();
  task.output->close();
  table().remove_if(task.id,
                    [&](const Handle& handle) { return handle.owned_by(task.output.get()) && task.output->empty(); });
}

// Each turn waits for a socket read and for the next request at once and
// serves whichever arrived (both, when both did), so neither side starves.
// A failed write ends only the writing: a server that hung up may have sent
// its last words first, and they are read until the read fails too.
asio::awaitable<void> run(Task task) {
  std::array<uint8_t, kReadSize> buffer;
  Pending pending;
  bool writing = true;
  // The queue's wait completes on this executor; unbound, it would complete
  // on asio's own system pool, which is torn down at exit under the session.
  const auto executor = co_await asio::this_coro::executor;
  try {
    for (;;) {
      boost::system::error_code read_error;
      size_t n = 0;
      if (writing) {
        auto [order, read_result, read_size, wait_error] =
            co_await asio::experimental::make_parallel_group(
                task.socket->async_read_some(asio::buffer(buffer), asio::deferred),
                asio::bind_executor(executor, task.requests->async_wait_ready(asio::deferred)))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        read_error = read_result;
        n = read_size;
        Turn turn = wait_error ? Turn::Continue : co_await write_request(task);
        if (turn == Turn::End) break;
        if (turn == Turn::StopWriting) {
          writing = false;
          task.requests->close();  // the GUI's next write learns the session ended
        }
        // A read cancelled because a request came first has consumed nothing.
        if (read_error == asio::error::operation_aborted) continue;
      } else {
        std::tie(read_error, n) =
            co_await task.socket->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      }
      if (co_await handle_read(task, read_error, n, buffer.data(), pending) == Turn::End) break;
    }
  } catch (const std::exception& e) {
    log::error(kTarget, "Telnet session {} failed: {}", task.id, e.what());
  }
  finish(task);
  boost::system::error_code ignored;
  task.socket->shutdown(tcp::socket::shutdown_both, ignored);
  task.socket->close(ignored);
}

}  // namespace

asio::awaitable<Result<void>> connect(std::string id, FfiTelnetConfig config) {
  log::info(kTarget, "Connecting to telnet: {}:{}", config.host, config.port);
  auto socket = co_await net::tcp_connect(net::bare_host(config.host), config.port);
  if (!socket) co_return Err{socket.error().message()};

  auto requests = std::make_shared<RequestQueue>(kRequestQueueCapacity);
  auto output = std::make_shared<OutputQueue>(kOutputQueueCapacity);
  auto executor = co_await asio::this_coro::executor;
  // On a strand of its own: the runtime has several threads, and a read or
  // request that completes on one of them must not resume the task while
  // another is still starting the turn's pair of waits.
  auto strand = new_strand(executor);
  auto connection = std::make_shared<tcp::socket>(std::move(socket).value());
  HangUp hang_up(strand, connection);
  // Named first: GCC 12 frees what a brace-initialised temporary passed to a
  // coroutine owns twice.
  Task task{.id = id,
            .terminal_type = config.terminal_type,
            .window = {config.cols, config.rows},
            .socket = std::move(connection),
            .requests = requests,
            .output = output};
  asio::co_spawn(strand, run(std::move(task)), asio::detached);
  if (auto replaced = table().put(id, std::make_shared<Handle>(requests, output, std::move(hang_up)))) {
    replaced->close();
  }
  log::info(kTarget, "Telnet connection established: {}", id);
  co_return Result<void>{};
}

asio::awaitable<Result<void, SendFailure>> send(std::string id, Request request) {
  // Only the queue is kept across the wait: the session's entry must not
  // outlive its removal.
  std::shared_ptr<RequestQueue> requests;
  if (auto handle = table().find(id)) requests = handle->requests();
  if (!requests) co_return Err{SendFailure::NotFound};
  auto [ec] = co_await requests->async_send(std::move(request), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Err{SendFailure::Closed};
  co_return Result<void, SendFailure>{};
}

std::optional<Bytes> take_output(const std::string& id) {
  auto handle = table().find(id);
  if (!handle) return std::nullopt;
  // Taking the chunks and seeing the end in one step: a chunk queued just
  // before the end is either taken here or the session stays for it (and
  // finish() leaves it for a later call when output is still queued).
  auto taken = handle->output().take_all();
  Bytes out;
  for (const Bytes& chunk : taken.items) out.append(chunk.span());
  if (taken.closed) table().remove_if(id, [&](const Handle& stored) { return &stored == handle.get(); });
  return out;
}

bool remove(const std::string& id) {
  auto handle = table().remove(id);
  if (!handle) return false;
  handle->close();
  return true;
}

bool is_connected(const std::string& id) {
  auto handle = table().find(id);
  return handle && !handle->ended();
}

}  // namespace korvane::telnet
