#include "ssh/forwards.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <array>
#include <future>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "async/blocking.h"
#include "async/time_limit.h"
#include "net/tcp_connect.h"
#include "ssh/socks5.h"
#include "util/files.h"

namespace korvane::ssh {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const auto kAwait = asio::as_tuple(asio::use_awaitable);

std::string endpoint_text(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// One listening socket and the task that accepts on it. The task runs on
// `strand`; stop() may come from any thread.
struct Listener {
  explicit Listener(asio::any_io_executor executor)
      : executor(executor), strand(asio::make_strand(executor)), acceptor(strand), ended(ended_promise.get_future()) {}

  // Shutting the socket down refuses new connections at once and wakes the
  // waiting task, which then closes it; the close is also queued behind it.
  void stop(const std::shared_ptr<Listener>& self) {
    {
      std::lock_guard lock(mutex);
      if (!closed) ::shutdown(fd, SHUT_RDWR);
    }
    asio::post(strand, [self] { self->close(); });
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }

  asio::any_io_executor executor;  // where the connection tasks run
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  std::mutex mutex;
  int fd = -1;          // the acceptor's descriptor, for stop()
  bool closed = false;  // fd may be reused by then
  // Set once the task has ended and let go of its handle.
  std::promise<void> ended_promise;
  std::shared_future<void> ended;
};

// Binds on the first address of `host` that takes the bind.
asio::awaitable<Result<std::shared_ptr<Listener>, KorvaneError>> bind_listener(std::string host, uint16_t port) {
  auto failure = [&](const std::string& why) {
    return KorvaneError::ssh_connection(fmt::format("could not open local port {}:{}: {}", host, port, why));
  };
  if (host.empty()) co_return Err{failure("no host name given")};
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service, kAwait);
  if (resolve_error) co_return Err{failure(resolve_error.message())};

  std::string last_error = "could not resolve to any address";
  for (const auto& entry : endpoints) {
    const tcp::endpoint endpoint = entry.endpoint();
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last_error = files::os_error(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 || ::listen(fd, 1024) != 0) {
      last_error = files::os_error(errno);
      ::close(fd);
      continue;
    }
    auto listener = std::make_shared<Listener>(executor);
    boost::system::error_code ec;
    listener->acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last_error = ec.message();
      continue;
    }
    listener->fd = fd;
    co_return listener;
  }
  co_return Err{failure(last_error)};
}

// Starts the task that serves one accepted connection.
using Serve = std::function<void(ConnectionUse, tcp::socket)>;

// Accepts until stopped or until an accept fails, using the connection
// meanwhile; each accepted connection gets a use of its own.
asio::awaitable<void> accept_loop(std::shared_ptr<Listener> listener, ConnectionUse use, Serve serve) {
  for (;;) {
    auto [wait_error] = co_await listener->acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
    if (wait_error) break;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Close-on-exec from the start: a shell started meanwhile must not
    // inherit forwarded connections.
    int fd = ::accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    tcp::socket socket(listener->executor);
    boost::system::error_code ec;
    socket.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    serve(ConnectionUse(use.connection()), std::move(socket));
  }
  listener->close();
  co_await release_handle(std::move(use));
  listener->ended_promise.set_value();
}

asio::awaitable<Result<SpawnedForward, KorvaneError>> spawn_forward(std::shared_ptr<Connection> handle,
                                                                    std::string bind_host, uint16_t bind_port,
                                                                    Serve serve) {
  auto bound = co_await bind_listener(std::move(bind_host), bind_port);
  if (!bound.ok()) co_return Err{std::move(bound.error())};
  std::shared_ptr<Listener> listener = std::move(*bound);
  boost::system::error_code ec;
  tcp::endpoint local = listener->acceptor.local_endpoint(ec);
  if (ec) {
    listener->close();
    co_return Err{KorvaneError::ssh_connection(ec.message())};
  }
  asio::co_spawn(listener->strand, accept_loop(listener, ConnectionUse(std::move(handle)), std::move(serve)),
                 asio::detached);
  auto abort = [listener] {
    listener->stop(listener);
    listener->ended.wait();
  };
  SpawnedForward spawned{endpoint_text(local), std::move(abort)};
  co_return spawned;
}

// The target as the server gets it, with the client as originator.
DirectTarget direct_target(const tcp::socket& client, std::string host, uint16_t port) {
  DirectTarget target{std::move(host), port, "127.0.0.1", 0};
  boost::system::error_code ec;
  tcp::endpoint peer = client.remote_endpoint(ec);
  if (!ec) {
    target.originator = peer.address().to_string();
    target.originator_port = peer.port();
  }
  return target;
}

// Carries one accepted connection through a new channel; the client comes
// back when the server could not open it.
asio::awaitable<std::optional<tcp::socket>> carry(ConnectionUse use, tcp::socket client, DirectTarget target,
                                                  std::vector<uint8_t> first) {
  boost::system::error_code ec;
  auto protocol = client.local_endpoint(ec).protocol();
  auto executor = client.get_executor();
  int fd = client.release();
  auto opened = co_await use->forward_to(std::move(target), fd, std::move(first));
  co_await release_handle(std::move(use));
  if (opened.ok()) co_return std::nullopt;
  tcp::socket back(executor);
  back.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    co_return std::nullopt;
  }
  co_return std::move(back);
}

asio::awaitable<void> carry_local(ConnectionUse use, tcp::socket client, std::string host, uint16_t port) {
  DirectTarget target = direct_target(client, std::move(host), port);
  std::vector<uint8_t> first;
  // A refused client is closed as it comes back.
  co_await carry(std::move(use), std::move(client), std::move(target), std::move(first));
}

// ---- SOCKS5 (RFC 1928) ----

std::vector<uint8_t> socks_reply(uint8_t code) { return {kSocksVersion, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

asio::awaitable<bool> read_exact(tcp::socket& socket, std::span<uint8_t> into) {
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(into.data(), into.size()), kAwait);
  co_return !ec;
}

asio::awaitable<void> send_reply(tcp::socket& socket, uint8_t code) {
  std::vector<uint8_t> reply = socks_reply(code);
  co_await asio::async_write(socket, asio::buffer(reply), kAwait);
}

// The greeting and the request of one client, up to where its channel is
// opened; absent when the client was refused or went away.
asio::awaitable<std::optional<DirectTarget>> socks5_request(tcp::socket& client) {
  Socks5Request request;
  bool chosen = false;
  std::vector<uint8_t> piece;
  while (size_t wanted = request.wanted()) {
    piece.resize(wanted);
    if (!co_await read_exact(client, piece)) co_return std::nullopt;
    request.take(piece);
    if (request.greeted() && !chosen) {
      std::array<uint8_t, 2> choice{kSocksVersion, 0};
      auto [choice_error, choice_sent] = co_await asio::async_write(client, asio::buffer(choice), kAwait);
      if (choice_error) co_return std::nullopt;
      chosen = true;
    }
  }
  switch (request.outcome()) {
    case Socks5Request::Outcome::Connect:
      co_return direct_target(client, request.host(), request.port());
    case Socks5Request::Outcome::Refuse:
      co_await send_reply(client, request.refusal());
      break;
    default:
      break;
  }
  co_return std::nullopt;
}

// ---- remote forwards ----

// The channel a forwarded connection asked for is accepted once its target
// answered, refused otherwise.
asio::awaitable<void> carry_forwarded(std::weak_ptr<Connection> weak, uint64_t id, std::string host, uint16_t port) {
  auto connected = co_await net::tcp_connect(std::move(host), port);
  int fd = connected.ok() ? connected->release() : -1;
  ConnectionUse use(weak.lock());
  if (!use) {
    if (fd >= 0) ::close(fd);
    co_return;
  }
  Connection* conn = use.connection().get();
  use->submit([conn, id, fd](ssh_session session) {
    if (!session) {
      if (fd >= 0) ::close(fd);
    } else if (fd < 0) {
      conn->refuse_forwarded(id);
    } else {
      conn->accept_forwarded(id, fd);
    }
  });
  co_await release_handle(std::move(use));
}

// Queued before the request itself, so no forwarded open can come first.
void serve_remote_forwards(const std::shared_ptr<Connection>& handle, std::shared_ptr<RemoteForwards> forwards,
                           asio::any_io_executor executor) {
  std::weak_ptr<Connection> weak = handle;
  Connection* conn = handle.get();
  handle->submit([conn, weak, forwards, executor](ssh_session session) {
    if (!session) return;
    conn->serve_forwarded([weak, forwards, executor](Connection& c, ForwardedOpen open) {
      auto target = forwards->target(open.port);
      if (!target) return c.refuse_forwarded(open.id);
      asio::co_spawn(executor, carry_forwarded(weak, open.id, std::move(target->first), target->second),
                     asio::detached);
    });
  });
}

asio::awaitable<void> send_cancel(std::shared_ptr<Connection> handle, std::string host, uint32_t port) {
  std::function<int(ssh_session)> step = [host, port](ssh_session session) {
    return ssh_channel_cancel_forward(session, host.c_str(), static_cast<int>(port));
  };
  co_await handle->global_request(std::move(step));
}

// One "tcpip-forward" request, which its caller may stop waiting for.
struct RemoteRequest {
  explicit RemoteRequest(asio::any_io_executor executor) : answered(std::move(executor), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> answered;
  std::mutex mutex;
  bool abandoned = false;
  std::optional<std::optional<GlobalReply>> reply;  // set once answered; inner absent: the connection ended
};

asio::awaitable<void> send_request(std::shared_ptr<Connection> handle, std::shared_ptr<RemoteRequest> request,
                                   std::string host, uint32_t port) {
  std::function<int(ssh_session)> step = [host, port](ssh_session session) {
    return ssh_channel_listen_forward(session, host.c_str(), static_cast<int>(port), nullptr);
  };
  std::optional<GlobalReply> reply = co_await handle->global_request(std::move(step));
  bool late_success = false;
  {
    std::lock_guard lock(request->mutex);
    if (request->abandoned) {
      late_success = reply && reply->rc == SSH_OK;
    } else {
      request->reply = std::move(reply);
      request->answered.try_send(boost::system::error_code{});
    }
  }
  // Nobody was told of this forward and nothing would carry its
  // connections: the server stops listening again.
  if (late_success) co_await send_cancel(std::move(handle), std::move(host), port);
}

}  // namespace

asio::awaitable<Result<SpawnedForward, KorvaneError>> spawn_local_forward(std::shared_ptr<Connection> handle,
                                                                          std::string bind_host, uint16_t bind_port,
                                                                          std::string target_host,
                                                                          uint16_t target_port) {
  Serve serve = [target_host, target_port](ConnectionUse use, tcp::socket client) {
    auto executor = client.get_executor();
    asio::co_spawn(executor, carry_local(std::move(use), std::move(client), target_host, target_port),
                   asio::detached);
  };
  co_return co_await spawn_forward(std::move(handle), std::move(bind_host), bind_port, std::move(serve));
}

asio::awaitable<Result<SpawnedForward, KorvaneError>> spawn_dynamic_forward(std::shared_ptr<Connection> handle,
                                                                            std::string bind_host,
                                                                            uint16_t bind_port) {
  Serve serve = [](ConnectionUse use, tcp::socket client) {
    auto executor = client.get_executor();
    asio::co_spawn(executor, handle_socks5(std::move(client), std::move(use)), asio::detached);
  };
  co_return co_await spawn_forward(std::move(handle), std::move(bind_host), bind_port, std::move(serve));
}

asio::awaitable<void> handle_socks5(tcp::socket client, ConnectionUse use) {
  auto target = co_await socks5_request(client);
  if (!target) {
    co_await release_handle(std::move(use));
    co_return;
  }
  // The success reply reaches the client before anything from the target.
  std::vector<uint8_t> succeeded = socks_reply(kSocksSucceeded);
  auto refused = co_await carry(std::move(use), std::move(client), std::move(*target), std::move(succeeded));
  if (refused) co_await send_reply(*refused, kSocksConnectionRefused);
}

asio::awaitable<void> release_handle(ConnectionUse use) {
  std::shared_ptr<Connection> handle = use.release();
  if (!handle) co_return;
  auto job = [handle = std::move(handle)]() mutable { handle.reset(); };
  co_await run_blocking(std::move(job));
}

void RemoteForwards::set(uint32_t remote_port, Target target) {
  std::lock_guard lock(mutex_);
  targets_[remote_port] = std::move(target);
}

void RemoteForwards::remove(uint32_t remote_port) {
  std::lock_guard lock(mutex_);
  targets_.erase(remote_port);
}

std::optional<RemoteForwards::Target> RemoteForwards::target(uint32_t remote_port) const {
  std::lock_guard lock(mutex_);
  auto it = targets_.find(remote_port);
  if (it == targets_.end()) return std::nullopt;
  return it->second;
}

Result<ConnectionUse, KorvaneError> exclusive_handle(const std::shared_ptr<Connection>& handle) {
  if (!handle) return Err{KorvaneError::remote_forward("Not connected")};
  // Any other use (a forward's listener or a connection it is opening, a
  // command being run, an SFTP session) makes the connection shared, and so
  // do the connections that local and dynamic forwards still carry.
  auto only = ConnectionUse::exclusive(handle);
  if (!only) return Err{KorvaneError::remote_forward("A remote forward needs an exclusive connection to this host")};
  return std::move(*only);
}

asio::awaitable<Result<void, KorvaneError>> request_remote_forward(std::shared_ptr<Connection> handle,
                                                                   std::shared_ptr<RemoteForwards> forwards,
                                                                   std::string remote_host, uint32_t remote_port,
                                                                   std::string local_host, uint16_t local_port,
                                                                   std::chrono::nanoseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  forwards->set(remote_port, {std::move(local_host), local_port});
  serve_remote_forwards(handle, forwards, executor);

  auto request = std::make_shared<RemoteRequest>(executor);
  asio::co_spawn(executor, send_request(handle, request, remote_host, remote_port), asio::detached);
  // Whether the answer came in time is settled under the request's lock
  // below, where an answer that comes later is told that nobody waits.
  co_await within(limit, request->answered.async_receive(asio::use_awaitable));

  std::optional<GlobalReply> reply;
  {
    std::lock_guard lock(request->mutex);
    if (!request->reply) {
      request->abandoned = true;
      forwards->remove(remote_port);
      co_return Err{KorvaneError::connection_timeout()};
    }
    reply = std::move(*request->reply);
  }
  if (reply && reply->rc == SSH_OK) co_return Result<void, KorvaneError>{};
  forwards->remove(remote_port);
  std::string why = reply ? reply->error : "connection closed";
  co_return Err{KorvaneError::remote_forward(fmt::format("The server refused the remote forward: {}", why))};
}

asio::awaitable<void> cancel_remote_forward(std::shared_ptr<Connection> handle,
                                            std::shared_ptr<RemoteForwards> forwards, std::string remote_host,
                                            uint32_t remote_port) {
  if (handle) co_await send_cancel(std::move(handle), std::move(remote_host), remote_port);
  forwards->remove(remote_port);
}

}  // namespace korvane::ssh
