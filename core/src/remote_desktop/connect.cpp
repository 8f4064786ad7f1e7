#include "remote_desktop/connect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/bounded_queue.h"
#include "log.h"
#include "remote_desktop/rdp/session.h"
#include "remote_desktop/transport.h"
#include "remote_desktop/vnc/handshake.h"

namespace korvane::remote_desktop {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "korvane_core::remote_desktop";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Hands the running protocol the stream; returns once it is up or failed.
asio::awaitable<Result<void>> start(transport::Connected connected, const SessionConfig& config,
                                    std::shared_ptr<CommandQueue> commands, std::shared_ptr<Shared> shared) {
  if (config.protocol == Protocol::Vnc)
    co_return co_await vnc::start(std::move(connected.stream), config, std::move(commands), std::move(shared));
  co_return co_await rdp::start(std::move(connected), config, std::move(commands), std::move(shared));
}

}  // namespace

Result<SessionConfig> session_config(const FfiRemoteDesktopConfig& config) {
  auto protocol = parse_protocol(config.protocol);
  if (!protocol) return Err{"[protocol] unknown remote desktop protocol \"" + config.protocol + "\""};
  SessionConfig out;
  out.host = config.host;
  out.username = config.username;
  out.password = config.password;
  out.domain = config.domain;
  out.trusted_fingerprint = config.trusted_fingerprint.value_or("");
  out.port = config.port != 0 ? config.port : default_port(*protocol);
  out.width = config.width;
  out.height = config.height;
  out.protocol = *protocol;
  const bool gateway_chosen =
      config.gateway_url && !config.gateway_url->empty() && config.connector_id && !config.connector_id->empty();
  if (gateway_chosen) {
    // A host set up for the gateway must never be reached directly instead:
    // it may not be reachable, or not meant to be, from here.
    if (!config.gateway_token) return Err{"[gateway] not signed in to the gateway \u2014 sign in again"};
    out.gateway = Gateway{*config.gateway_url, *config.gateway_token, *config.connector_id};
  }
  return out;
}

asio::awaitable<Result<void>> open_session(SessionConfig config, std::shared_ptr<Shared> shared,
                                           std::shared_ptr<CommandQueue> commands) {
  auto connected = co_await transport::connect(config, shared);
  if (!connected) co_return Err{connected.error()};
  co_return co_await start(std::move(*connected), config, std::move(commands), std::move(shared));
}

asio::awaitable<Result<std::string>> connect(FfiRemoteDesktopConfig ffi) {
  auto config = session_config(ffi);
  if (!config) co_return Err{config.error()};
  auto shared = std::make_shared<Shared>(config->protocol, config->gateway.has_value());
  auto commands = std::make_shared<CommandQueue>();
  log::info(kTarget, "connecting to {} desktop {}:{}{}", protocol_name(config->protocol), config->host, config->port,
            config->gateway ? " through the gateway" : "");

  // The open runs on a strand of its own (the session's tasks stay on it)
  // and is raced against the time limit here. When the limit wins, the open
  // is cancelled; if it still succeeds, the session it started is closed,
  // since nothing will ever name it.
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto outcome = std::make_shared<BoundedQueue<Result<void>>>(1);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(strand, open_session(*config, shared, commands),
                 asio::bind_cancellation_slot(cancel->slot(), [outcome, commands, cancel](std::exception_ptr error,
                                                                                          Result<void> result) {
                   if (error) result = Err{"[protocol] the session stopped while connecting"};
                   const bool ok = result.ok();
                   if (!outcome->try_send(std::move(result)) && ok) commands->try_send(CloseCommand{});
                 }));
  asio::steady_timer limit(executor, kConnectLimit);
  co_await (outcome->async_wait_ready(kAwait) || limit.async_wait(kAwait));
  // Closed first: a result that comes later is refused, and its session told
  // to close.
  outcome->close();
  auto result = outcome->try_receive();
  if (!result) {
    asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
    co_return Err{shared->explain_error("[unreachable] the desktop did not answer in time")};
  }
  if (!*result) co_return Err{shared->explain_error(std::move(result->error()))};
  co_return register_session(Handle{commands, shared});
}

}  // namespace korvane::remote_desktop
