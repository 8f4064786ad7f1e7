#include "net/tcp_connect.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>

#include "async/blocking.h"
#include "async/time_limit.h"
#include "net/tcp_keepalive.h"
#include "util/files.h"

namespace korvane::net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

error_code system_error(int err) { return error_code(err, boost::system::system_category()); }

// Asio's own resolver serves a whole runtime from one thread, so one slow
// lookup would hold up every other connection; its synchronous form, on the
// blocking pool, gives the same answers and errors side by side.
asio::awaitable<Result<tcp::resolver::results_type, error_code>> resolve(std::string host, uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  auto lookup = [executor, host = std::move(host), port]() -> Result<tcp::resolver::results_type, error_code> {
    tcp::resolver resolver(executor);
    error_code ec;
    errno = 0;
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
    const int err = errno;
    // At the process's limit of open files the system's resolver can open
    // neither its files nor its sockets and answers that the name is not
    // known; the errno it leaves names the cause.
    if (ec && files::out_of_descriptors(err)) return Err{system_error(err)};
    if (ec) return Err{ec};
    return results;
  };
  co_return co_await run_blocking(std::move(lookup));
}

// Connects the (non-blocking) socket. A wake-up of the reactor is checked
// with a poll that does not wait before the connect's outcome is read: a
// spurious one would read the error of a connect still pending, and a check
// that fails is that address's failure, not a connection.
asio::awaitable<error_code> connect_one(tcp::socket& socket, const tcp::endpoint& endpoint) {
  const int fd = socket.native_handle();
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) co_return error_code{};
  if (errno != EINPROGRESS) co_return system_error(errno);
  for (;;) {
    auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (wait_error) co_return wait_error;
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, 0);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) co_return system_error(errno);
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    co_return err == 0 ? error_code{} : system_error(err);
  }
}

asio::awaitable<Result<tcp::socket, error_code>> attempt(std::string host, uint16_t port, SocketKeepalive keepalive) {
  // Asio hands an empty host to the resolver as "any", which would reach
  // this machine's own port instead of failing.
  if (host.empty()) co_return Err{error_code(asio::error::host_not_found)};
  auto executor = co_await asio::this_coro::executor;
  auto endpoints = co_await resolve(std::move(host), port);
  if (!endpoints) co_return Err{endpoints.error()};

  error_code last_error = asio::error::host_not_found;
  for (const auto& entry : *endpoints) {
    const tcp::endpoint endpoint = entry.endpoint();
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_error = system_error(errno);
      continue;
    }
    if (keepalive == SocketKeepalive::on) {
      if (int err = enable_keepalive(fd); err != 0) {
        ::close(fd);
        last_error = system_error(err);
        continue;
      }
    }
    tcp::socket socket(executor);
    error_code ec;
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last_error = ec;
      continue;
    }
    last_error = co_await connect_one(socket, endpoint);
    if (!last_error) co_return std::move(socket);
  }
  co_return Err{last_error};
}

}  // namespace

asio::awaitable<Result<tcp::socket, error_code>> tcp_connect(std::string host, uint16_t port,
                                                             std::optional<std::chrono::steady_clock::duration> limit,
                                                             SocketKeepalive keepalive) {
  if (!limit) co_return co_await attempt(std::move(host), port, keepalive);
  auto connected = co_await within(*limit, attempt(std::move(host), port, keepalive));
  if (!connected) co_return Err{error_code(asio::error::timed_out)};
  co_return std::move(*connected);
}

}  // namespace korvane::net
