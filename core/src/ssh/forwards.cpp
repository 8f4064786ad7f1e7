#include "ssh/forwards.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <future>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "async/blocking.h"
#include "async/strands.h"
#include "async/time_limit.h"
#include "net/accept_retry.h"
#include "net/host_text.h"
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
// `strand`, and while the connection lives it leaves the accepting to the
// connection's own thread (see accept_loop); stop() may come from any
// thread.
struct Listener {
  explicit Listener(asio::any_io_executor executor)
      : executor(executor),
        strand(new_strand(executor)),
        acceptor(strand),
        handed_back(strand, 1),
        ended(ended_promise.get_future()) {}

  // Shutting the socket down refuses new connections at once and wakes
  // whoever waits on it, which then closes it; the close is also queued
  // behind it. The task does not wait for the connection's thread, which
  // may be busy with a blocking request: that thread lets go of its own
  // descriptor of the socket when it next looks.
  void stop(const std::shared_ptr<Listener>& self) {
    {
      std::lock_guard lock(mutex);
      stopping = true;
      if (!closed) ::shutdown(fd, SHUT_RDWR);
    }
    hand_back();
    asio::post(strand, [self] { self->close(); });
  }
  void close() {
    std::lock_guard lock(mutex);
    closed = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }
  // The task accepts from now on.
  void hand_back() { handed_back.try_send(boost::system::error_code{}); }

  asio::any_io_executor executor;  // beneath the strands the connection tasks run on
  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  std::mutex mutex;
  int fd = -1;          // the acceptor's descriptor, for stop()
  bool closed = false;  // fd may be reused by then
  bool stopping = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> handed_back;
  // Set once the task has ended and let go of its handle.
  std::promise<void> ended_promise;
  std::shared_future<void> ended;
};

// Binds on the first address of `host` that takes the bind.
asio::awaitable<Result<std::shared_ptr<Listener>, KorvaneError>> bind_listener(std::string host, uint16_t port) {
  host = net::bare_host(std::move(host));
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
    // The system's longest queue: a browser behind the forward, or a burst of
    // clients, connects many times at once, and a connect the queue has no
    // room for is retried by its client only after seconds.
    if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 || ::listen(fd, SOMAXCONN) != 0) {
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

// A use of the connection shared by a listener's task and the SOCKS5
// handshakes it started. Dropping the last handle waits for the
// connection's goodbye, so whoever lets go last hands the use to the
// blocking pool; everybody else lets go at once.
using SharedUse = std::shared_ptr<ConnectionUse>;

SharedUse share(ConnectionUse use) {
  return SharedUse(new ConnectionUse(std::move(use)), [](ConnectionUse* last) {
    if (!*last) {
      delete last;
      return;
    }
    submit_blocking([last] { delete last; });
  });
}

// Lets go of the listener task's share, ending the use before the task
// reports its end unless a handshake still holds it.
asio::awaitable<void> let_go(SharedUse use) {
  // Nobody else holds it, so nobody can take another share meanwhile.
  if (use.use_count() == 1) co_await release_handle(std::move(*use));
}

// One accepted connection: its descriptor, ours to close, who connected,
// where a task of its own would run, and the connection when it is served
// on the connection's own thread.
struct Accepted {
  int fd = -1;
  tcp::endpoint peer;
  asio::any_io_executor executor;
  Connection* owner = nullptr;
};

// Starts serving one accepted connection.
using Serve = std::function<void(const SharedUse&, Accepted)>;

Accepted accepted_from(int fd, const sockaddr_storage& peer, socklen_t length, asio::any_io_executor executor) {
  Accepted accepted{fd, {}, std::move(executor)};
  size_t size = std::min<size_t>(length, accepted.peer.capacity());
  std::memcpy(accepted.peer.data(), &peer, size);
  accepted.peer.resize(size);
  return accepted;
}

// Takes the connections that wait on `polled` (the connection thread's own
// descriptor of the listening socket), on that thread: a few a turn, so
// that a flood of them does not hold up the connection's channels; poll
// reports the rest in the next turn. A failed or stopped listener goes
// back to its task, and so does one that cannot take a connection for the
// moment: the task tries again after a pause, where this thread's poll
// would find the waiting connection at once and again.
void accept_waiting(Connection& conn, Listener& listener, int polled, const std::weak_ptr<ConnectionUse>& task_use,
                    const Serve& serve) {
  constexpr int kAcceptsPerTurn = 64;
  // Gone once the task has ended.
  SharedUse use = task_use.lock();
  for (int accepted = 0; use && !listener.is_stopping(); ++accepted) {
    if (accepted == kAcceptsPerTurn) return;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(polled, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      Accepted accepted = accepted_from(fd, peer, length, listener.executor);
      accepted.owner = &conn;
      serve(use, std::move(accepted));
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    break;
  }
  conn.unwatch_socket(polled);
  ::close(polled);
  use.reset();  // before the task may end its use
  listener.hand_back();
}

// Accepts until stopped or until the listener fails, using the connection
// meanwhile. While the connection lives its own thread accepts, and opens
// each channel in the same turn: a hand-off from here to that thread would
// cost every connection a thread's wake-up. Once the connection has ended
// (its clients are then closed or refused as they come) or an accept
// failed there, this task accepts; it first takes what waits already,
// since a wait would see only the next connection to come.
asio::awaitable<void> accept_loop(std::shared_ptr<Listener> listener, SharedUse use, Serve serve) {
  if (int polled = ::fcntl(listener->fd, F_DUPFD_CLOEXEC, 0); polled >= 0) {
    Connection* conn = use->connection().get();
    std::weak_ptr<ConnectionUse> task_use = use;
    auto ended = [listener, polled] {
      ::close(polled);
      listener->hand_back();
    };
    conn->submit([conn, listener, polled, task_use, serve, ended](ssh_session session) {
      if (!session) return ended();
      conn->watch_socket(
          polled, [conn, listener, polled, task_use, serve] { accept_waiting(*conn, *listener, polled, task_use, serve); },
          ended);
    });
    co_await listener->handed_back.async_receive(kAwait);
  }

  asio::steady_timer pause(listener->strand);
  // stop() has the descriptor closed on this strand: once stopping, it is
  // not touched again.
  while (!listener->is_stopping()) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // Close-on-exec from the start: a shell started meanwhile must not
    // inherit forwarded connections.
    int fd = ::accept4(listener->fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      serve(use, accepted_from(fd, peer, length, listener->executor));
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto [wait_error] = co_await listener->acceptor.async_wait(tcp::acceptor::wait_read, kAwait);
      if (wait_error) break;
      continue;
    }
    if (!net::accept_may_succeed_later(errno)) break;
    pause.expires_after(net::kAcceptPause);
    co_await pause.async_wait(kAwait);
  }
  listener->close();
  co_await let_go(std::move(use));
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
  asio::co_spawn(listener->strand, accept_loop(listener, share(ConnectionUse(std::move(handle))), std::move(serve)),
                 asio::detached);
  auto abort = [listener] {
    listener->stop(listener);
    listener->ended.wait();
  };
  SpawnedForward spawned{endpoint_text(local), std::move(abort)};
  co_return spawned;
}

// The target as the server gets it, with the client as originator.
DirectTarget direct_target(const tcp::endpoint& client, std::string host, uint16_t port) {
  return {std::move(host), port, client.address().to_string(), client.port()};
}

// ---- SOCKS5 (RFC 1928) ----

std::vector<uint8_t> socks_reply(uint8_t code) { return {kSocksVersion, code, 0, 1, 0, 0, 0, 0, 0, 0}; }

// A client's socket has room for the few bytes of our answers: nothing
// else was sent on it before them.
bool answer(int fd, std::span<const uint8_t> bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) == static_cast<ssize_t>(bytes.size());
}

// One client's opening, read as its bytes arrive and never past its end:
// bytes after the request are the client's first data for the target and
// stay in the socket for the channel. Clients often send the greeting and
// the request back to back; whatever has arrived is taken at once.
struct Socks5Client {
  enum class Step { Reading, Opening, Done };

  Accepted client;
  SharedUse use;
  Socks5Request request;
  std::vector<uint8_t> field;  // the part of the next field that has arrived
  bool chosen = false;

  // Takes what has arrived, answering the greeting and refusing what is
  // not served; never waits. Opening once the target is known, Done when
  // the client was answered and is to be closed.
  Step advance() {
    while (size_t wanted = request.wanted()) {
      std::array<uint8_t, 255> buf;  // the longest field
      ssize_t n = ::recv(client.fd, buf.data(), wanted - field.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return Step::Done;
      if (n < 0) return Step::Reading;
      field.insert(field.end(), buf.begin(), buf.begin() + n);
      if (field.size() < wanted) return Step::Reading;
      request.take(field);
      field.clear();
      if (request.greeted() && !chosen) {
        chosen = true;
        const std::array<uint8_t, 2> no_authentication{kSocksVersion, 0};
        if (!answer(client.fd, no_authentication)) return Step::Done;
      }
    }
    switch (request.outcome()) {
      case Socks5Request::Outcome::Connect:
        return Step::Opening;
      case Socks5Request::Outcome::Refuse:
        answer(client.fd, socks_reply(request.refusal()));
        return Step::Done;
      default:
        return Step::Done;
    }
  }

  // Opens the client's channel; a client whose target the server could not
  // reach hears so before the close. The success reply reaches the client
  // before anything from the target.
  void open() {
    int fd = client.fd;
    (*use)->open_forward(direct_target(client.peer, request.host(), request.port()), fd,
                         socks_reply(kSocksSucceeded), [fd](Result<void> opened) {
                           if (opened.ok()) return;
                           answer(fd, socks_reply(kSocksConnectionRefused));
                           ::close(fd);
                         });
  }
};

// The opening as a task of its own, for a client accepted or left over once
// the connection has ended: its channel is then refused.
asio::awaitable<void> serve_socks5(std::shared_ptr<Socks5Client> c) {
  tcp::socket socket(c->client.executor);
  boost::system::error_code ec;
  socket.assign(c->client.peer.protocol(), c->client.fd, ec);
  if (ec) {
    ::close(c->client.fd);
    co_return;
  }
  for (;;) {
    auto step = c->advance();
    if (step == Socks5Client::Step::Done) co_return;  // closed with the socket
    if (step == Socks5Client::Step::Opening) break;
    auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_read, kAwait);
    if (wait_error) co_return;
  }
  socket.release();
  c->open();
}

// The opening on the connection's own thread, until the channel is asked
// for; a task of its own takes over should the connection end first.
void serve_socks5_here(Connection& conn, std::shared_ptr<Socks5Client> c) {
  const int fd = c->client.fd;
  auto readable = [&conn, fd, c] {
    auto step = c->advance();
    if (step == Socks5Client::Step::Reading) return;
    conn.unwatch_socket(fd);
    if (step == Socks5Client::Step::Done) {
      ::close(fd);
    } else {
      c->open();
    }
  };
  auto ended = [c] { asio::co_spawn(new_strand(c->client.executor), serve_socks5(c), asio::detached); };
  conn.watch_socket(fd, std::move(readable), std::move(ended));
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
      asio::co_spawn(new_strand(executor), carry_forwarded(weak, open.id, std::move(target->first), target->second),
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
  // The server resolves the target itself, and knows no brackets.
  target_host = net::bare_host(std::move(target_host));
  Serve serve = [target_host, target_port](const SharedUse& use, Accepted client) {
    DirectTarget target = direct_target(client.peer, target_host, target_port);
    int fd = client.fd;
    // A client whose target the server could not reach is closed.
    (*use)->open_forward(std::move(target), fd, {}, [fd](Result<void> opened) {
      if (!opened.ok()) ::close(fd);
    });
  };
  co_return co_await spawn_forward(std::move(handle), std::move(bind_host), bind_port, std::move(serve));
}

asio::awaitable<Result<SpawnedForward, KorvaneError>> spawn_dynamic_forward(std::shared_ptr<Connection> handle,
                                                                            std::string bind_host,
                                                                            uint16_t bind_port) {
  Serve serve = [](const SharedUse& use, Accepted accepted) {
    Connection* owner = accepted.owner;
    auto c = std::make_shared<Socks5Client>(Socks5Client{std::move(accepted), use, {}, {}, false});
    if (owner) {
      serve_socks5_here(*owner, std::move(c));
    } else {
      asio::co_spawn(new_strand(c->client.executor), serve_socks5(c), asio::detached);
    }
  };
  co_return co_await spawn_forward(std::move(handle), std::move(bind_host), bind_port, std::move(serve));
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
  // The server binds the address it is sent, and knows no brackets; the
  // cancel sends the same form.
  remote_host = net::bare_host(std::move(remote_host));
  auto executor = co_await asio::this_coro::executor;
  forwards->set(remote_port, {net::bare_host(std::move(local_host)), local_port});
  serve_remote_forwards(handle, forwards, executor);

  auto request = std::make_shared<RemoteRequest>(executor);
  asio::co_spawn(new_strand(executor), send_request(handle, request, remote_host, remote_port), asio::detached);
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
  if (handle) co_await send_cancel(std::move(handle), net::bare_host(std::move(remote_host)), remote_port);
  forwards->remove(remote_port);
}

}  // namespace korvane::ssh
