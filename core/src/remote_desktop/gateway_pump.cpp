#include "remote_desktop/gateway_pump.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log.h"
#include "system_stats/output_text.h"

namespace korvane::remote_desktop::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using Clock = TrafficWatch::Clock;

namespace {

constexpr std::string_view kTarget = "korvane_core::remote_desktop::transport";
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr auto kTick = 1s;
// Once a close is under way, from either side, the gateway is to end the
// TCP connection (RFC 6455 leaves that to the server); after this long the
// client may end it itself, and does.
constexpr auto kLinger = 2s;
// A gateway that has taken none of our bytes for this long has stopped
// reading. Waiting on it would hold up reading as well, since the WebSocket
// sends its answers to pings and closes in turn with our data.
constexpr auto kStalled = 10s;
// What may come in without showing as data or a control frame: far more
// than the framing and TLS records around one read's worth of data. Only
// frames that carry nothing, without end, get there.
constexpr uint64_t kMaxUnseenBytes = uint64_t{1} << 20;

template <class WebSocket>
struct Pump {
  Pump(WebSocket ws, asio::local::stream_protocol::socket pipe, std::weak_ptr<Shared> shared)
      : ws(std::move(ws)), pipe(std::move(pipe)), shared(std::move(shared)) {}
  WebSocket ws;
  asio::local::stream_protocol::socket pipe;
  // Weak: a session the GUI has let go of ends, and its frame stream with
  // it, whatever the gateway is still doing here.
  std::weak_ptr<Shared> shared;
  // Why this connection ended is known: the gateway's close frame (with or
  // without a reason), our own close, or a failure already noted.
  bool explained = false;
  std::optional<Clock::time_point> cut_at;
  // Set by the cut: when the socket is closed if the pump still runs.
  std::optional<Clock::time_point> close_at;

  // The most the gateway had acknowledged of our bytes when last seen to
  // take some, and when that was.
  uint64_t acked = 0;
  Clock::time_point acked_at = Clock::now();

  GatewayTcp& tcp() { return beast::get_lowest_layer(ws); }

  // Whether the gateway takes our bytes, judged from the kernel's send
  // queue rather than from our writes: the queue holds a lot, so answers
  // to pings fit in it long after the gateway stopped reading, and no
  // write of ours waits.
  bool taking(Clock::time_point now) {
    int queued = 0;
    if (::ioctl(tcp().socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued <= 0) {
      acked_at = now;
      return true;
    }
    // A write the kernel took but whose completion has not run yet is
    // counted as queued and not as written: that lowers the figure, so
    // only a figure above the highest seen is progress.
    const uint64_t acked_now = tcp().rate_policy().written_bytes() - static_cast<uint64_t>(queued);
    if (acked_now > acked) {
      acked = acked_now;
      acked_at = now;
    }
    return now - acked_at < kStalled;
  }

  // The first explanation of the connection's end wins; an empty one
  // leaves the session's note as it was.
  void explain(std::string text) {
    if (explained) return;
    explained = true;
    if (text.empty()) return;
    log::info(kTarget, "the gateway connection ended: {}", text);
    if (auto s = shared.lock()) s->set_gateway_note(std::move(text));
  }

  // The protocol side reads the end of its stream, and its writes fail
  // rather than wait for a pump that no longer reads them.
  void end_pipe() {
    boost::system::error_code ignored;
    pipe.shutdown(asio::socket_base::shutdown_both, ignored);
    pipe.cancel(ignored);
  }

  void linger() {
    if (!cut_at) cut_at = Clock::now() + kLinger;
  }

  // Ends the TCP connection under whatever the WebSocket is waiting for: a
  // shutdown rather than a close, so that a close handshake it is in the
  // middle of completes with its own outcome (what the gateway broke, say).
  // Its wait for the gateway's end reads that end now; the sending side is
  // shut too only for a write that waits, since the WebSocket shuts that
  // itself once the wait is over, and would fail if it was shut already.
  // A shut receiving side still takes what the gateway sends (Linux queues
  // it and reads return it), so a gateway that keeps sending keeps a read
  // going past the cut: the socket is closed a moment later.
  // Given up on, the gateway gets a reset when the socket closes: bytes it
  // never took would otherwise keep the connection in the kernel, and the
  // gateway waiting on it, for minutes.
  void cut() {
    if (close_at) return;
    close_at = Clock::now() + kLinger;
    boost::system::error_code ignored;
    tcp().socket().set_option(asio::socket_base::linger(true, 0), ignored);
    tcp().socket().shutdown(asio::socket_base::shutdown_receive, ignored);
    if (tcp().rate_policy().writing_since()) tcp().socket().shutdown(asio::socket_base::shutdown_send, ignored);
  }

  void cut_for(std::string why) {
    explain(std::move(why));
    end_pipe();
    cut();
  }

  void check(Clock::time_point now) {
    if (close_at) {
      // Whatever waits on the connection now ends with operation_aborted.
      if (now >= *close_at) tcp().close();
      return;
    }
    TrafficWatch& traffic = tcp().rate_policy();
    if (!taking(now)) return cut_for(fmt::format("the server took none of our data for {} s", kStalled.count()));
    if (traffic.unseen_bytes() > kMaxUnseenBytes) return cut_for("the server sent frames that carry no data, without end");
    if (!ws.is_open()) linger();  // a close under way, or a failed connection being closed
    if (cut_at && now >= *cut_at) cut();
  }
};

// The gateway's end of the connection in words, when it was not a close frame.
std::string failure_text(const boost::system::error_code& error) {
  if (error == websocket::error::closed || error == asio::error::operation_aborted) return {};
  if (error == asio::error::eof || error == asio::error::connection_reset || error == asio::error::broken_pipe)
    return "the server ended the connection without closing the WebSocket";
  if (error == websocket::condition::protocol_violation || error == websocket::error::message_too_big)
    return "the server broke the WebSocket protocol: " + error.message();
  return "the connection to the server failed: " + error.message();
}

template <class WebSocket>
asio::awaitable<void> gateway_to_pipe(std::shared_ptr<Pump<WebSocket>> pump) {
  // Data is passed on as it comes, a message's frames need not all be in.
  std::vector<uint8_t> buffer(kMessageBytes);
  for (;;) {
    auto [error, n] = co_await pump->ws.async_read_some(asio::buffer(buffer), kAwait);
    if (error) {
      pump->explain(failure_text(error));
      break;
    }
    if (n == 0) continue;
    pump->tcp().rate_policy().seen();
    if (!pump->ws.got_binary()) continue;  // text carries nothing of the session
    auto [write_error, written] = co_await asio::async_write(pump->pipe, asio::buffer(buffer.data(), n), kAwait);
    if (write_error) break;
  }
  pump->end_pipe();
  pump->linger();
}

template <class WebSocket>
asio::awaitable<void> pipe_to_gateway(std::shared_ptr<Pump<WebSocket>> pump) {
  std::vector<uint8_t> buffer(kMessageBytes);
  for (;;) {
    auto [error, n] = co_await pump->pipe.async_read_some(asio::buffer(buffer), kAwait);
    if (error || n == 0) break;
    pump->ws.binary(true);
    auto [send_error, sent] = co_await pump->ws.async_write(asio::buffer(buffer.data(), n), kAwait);
    if (send_error) {
      pump->end_pipe();
      pump->linger();
      co_return;
    }
  }
  // The session is over on our side: a close frame without a code.
  pump->explain({});
  pump->linger();
  co_await pump->ws.async_close(websocket::close_reason{}, kAwait);
  pump->end_pipe();
}

template <class WebSocket>
asio::awaitable<void> watch(std::shared_ptr<Pump<WebSocket>> pump) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto next = Clock::now() + kTick;
    if (pump->cut_at) next = std::min(next, *pump->cut_at);
    if (pump->close_at) next = std::min(next, *pump->close_at);
    timer.expires_at(next);
    auto [error] = co_await timer.async_wait(kAwait);
    if (error) co_return;  // both directions have ended
    pump->check(Clock::now());
  }
}

template <class WebSocket>
asio::awaitable<void> run(std::shared_ptr<Pump<WebSocket>> pump) {
  co_await ((gateway_to_pipe(pump) && pipe_to_gateway(pump)) || watch(pump));
}

}  // namespace

template <class WebSocket>
Result<Stream> start_pump(WebSocket ws, std::weak_ptr<Shared> shared) {
  auto executor = ws.get_executor();
  asio::local::stream_protocol::socket ours(executor), theirs(executor);
  boost::system::error_code error;
  asio::local::connect_pair(ours, theirs, error);
  if (error) return Err{"[gateway] cannot reach the server: " + error.message()};
  for (auto* end : {&ours, &theirs}) {
    end->set_option(asio::socket_base::send_buffer_size(static_cast<int>(kPipeBytes)), error);
    end->set_option(asio::socket_base::receive_buffer_size(static_cast<int>(kPipeBytes)), error);
  }
  auto pump = std::make_shared<Pump<WebSocket>>(std::move(ws), std::move(theirs), std::move(shared));
  pump->tcp().rate_policy().seen();  // the upgrade's own bytes
  // The callback belongs to the pump's WebSocket and runs only within its
  // operations, while the pump lives.
  pump->ws.control_callback([p = pump.get()](websocket::frame_type kind, beast::string_view payload) {
    p->tcp().rate_policy().seen();
    if (kind != websocket::frame_type::close) return;
    // The close ends the stream now; the WebSocket answers it and waits
    // for the gateway to end the connection, which it gets a moment for.
    p->explain(std::string(system_stats::trim(std::string_view(payload.data(), payload.size()))));
    p->end_pipe();
    p->linger();
  });
  asio::co_spawn(executor, run(pump), asio::detached);
  return Stream(std::move(ours));
}

template Result<Stream> start_pump(PlainWebSocket ws, std::weak_ptr<Shared> shared);
template Result<Stream> start_pump(TlsWebSocket ws, std::weak_ptr<Shared> shared);

}  // namespace korvane::remote_desktop::transport
