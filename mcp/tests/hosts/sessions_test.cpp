// The session store in process, against sshd.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "hosts/sessions.h"
#include "process.h"
#include "support/pausable_relay.h"
#include "support/run_task.h"
#include "support/sshd_server.h"

namespace korvane::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A peer that stops reading while the client has much to send holds the
// connection's goodbye for up to its grace, and releasing the session waits
// for it. close() must leave that wait to the blocking pool: the one runtime
// thread here still runs a timer meanwhile, and it is that timer which lets
// the peer read again.
TEST(SessionStore, CloseWaitsForAStuckPeerOffTheRuntimeThread) {
  KORVANE_SKIP_UNLESS_SSHD_GIVES_TERMINALS();
  test::KeyedSshd sshd;
  test::PausableRelay relay(sshd.server.port());
  auto host = ssh::SshHost::make("stuck", "127.0.0.1", relay.port(), sshd.server.user());
  host.auth_method.kind = ssh::AuthMethod::Kind::PrivateKey;
  auto session = std::make_unique<ssh::SshSession>(host);
  auto connected = test::run(session->connect(std::nullopt, sshd.key, std::nullopt, std::nullopt));
  ASSERT_TRUE(connected.ok()) << connected.error().to_string();
  auto shell = test::run(session->open_shell(80, 24));
  ASSERT_TRUE(shell.ok()) << shell.error().to_string();

  // Far more than the relay and the sockets hold, well within the window
  // the server grants; once it has begun to arrive, the rest waits.
  relay.pause();
  auto written = session->write_shell(Bytes(size_t{1} << 20));
  ASSERT_TRUE(written.ok()) << written.error().to_string();
  ASSERT_TRUE(test_support::wait_until([&] { return relay.held_from_client() >= 1024; }, 60s))
      << "the shell's input never reached the relay";

  SessionStore store;
  ssh::Uuid id = session->id();
  store.insert("host-1", "stuck", std::move(session));

  asio::io_context io;  // run by this thread alone
  bool ticked = false;
  std::optional<bool> closed;
  bool ticked_before_closed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        closed = co_await store.close(id);
        ticked_before_closed = ticked;
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
        co_await timer.async_wait(asio::use_awaitable);
        ticked = true;
        relay.resume();
      },
      asio::detached);
  io.run();

  EXPECT_EQ(closed, true);
  EXPECT_TRUE(ticked_before_closed) << "close() held the runtime thread while the peer was stuck";
  EXPECT_TRUE(store.list().empty());
}

}  // namespace
}  // namespace korvane::mcp
