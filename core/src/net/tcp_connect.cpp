#include "net/tcp_connect.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <unistd.h>

#include <cerrno>

namespace korvane::net {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<Result<tcp::socket, boost::system::error_code>> connect_tcp(std::string host, uint16_t port) {
  // Asio hands an empty host to the resolver as "any", which would reach
  // this machine's own port instead of failing.
  if (host.empty()) co_return Err{boost::system::error_code(asio::error::host_not_found)};
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(
      host, std::to_string(port), tcp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable));
  if (resolve_error) co_return Err{resolve_error};

  boost::system::error_code last_error = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    const tcp::endpoint endpoint = entry.endpoint();
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_error = boost::system::error_code(errno, boost::system::system_category());
      continue;
    }
    tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last_error = ec;
      continue;
    }
    auto [connect_error] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!connect_error) co_return std::move(socket);
    last_error = connect_error;
  }
  co_return Err{last_error};
}

}  // namespace korvane::net
