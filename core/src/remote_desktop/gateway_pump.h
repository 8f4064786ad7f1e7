// The gateway's half of a session's byte stream: a pump that copies between
// the WebSocket to the gateway and one end of a local socket pair, whose
// other end the protocol code has as its stream. The pump is what stands
// between the session and a gateway that misbehaves: the gateway's close
// ends the stream at once (its reason kept as the session's gateway note),
// as does a gateway that breaks the protocol (what it broke kept instead);
// a gateway that stops taking our bytes, or sends frames that carry
// nothing without end, is cut off; a close, from either side, gets a short
// wait for the gateway to end the connection and then ends it here. The
// pump never keeps the session's shared state alive, so that a disconnect
// ends the session's frame stream whatever the gateway does.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/rate_policy.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "remote_desktop/session.h"
#include "remote_desktop/transport.h"
#include "util/result.h"

namespace korvane::remote_desktop::transport {

// The traffic of the gateway's TCP connection as the pump judges it: since
// when a write has waited for the kernel to take bytes, how many bytes it
// took in all, and how many bytes came in since the pump last saw data or a
// control frame. Limits nothing.
class TrafficWatch {
 public:
  using Clock = std::chrono::steady_clock;

  std::optional<Clock::time_point> writing_since() const { return writing_since_; }
  uint64_t written_bytes() const { return written_bytes_; }
  uint64_t unseen_bytes() const { return unseen_bytes_; }
  // What came in so far showed as data or a control frame.
  void seen() { unseen_bytes_ = 0; }

 private:
  friend class boost::beast::rate_policy_access;
  static constexpr size_t kAll = std::numeric_limits<size_t>::max();
  size_t available_read_bytes() const { return kAll; }
  size_t available_write_bytes() {
    writing_since_ = Clock::now();
    return kAll;
  }
  void transfer_read_bytes(size_t n) { unseen_bytes_ += n; }
  void transfer_write_bytes(size_t n) {
    writing_since_.reset();
    written_bytes_ += n;
  }
  void on_timer() {}

  std::optional<Clock::time_point> writing_since_;
  uint64_t written_bytes_ = 0;
  uint64_t unseen_bytes_ = 0;
};

using GatewayTcp = boost::beast::basic_stream<boost::asio::ip::tcp, boost::asio::any_io_executor, TrafficWatch>;
using PlainWebSocket = boost::beast::websocket::stream<GatewayTcp>;
using TlsWebSocket = boost::beast::websocket::stream<boost::beast::ssl_stream<GatewayTcp>>;

// Starts the pump on the upgraded WebSocket's executor, a strand that all
// of the pump's tasks share, and returns the protocol side's end of the pipe.
template <class WebSocket>
Result<Stream> start_pump(WebSocket ws, std::weak_ptr<Shared> shared);

extern template Result<Stream> start_pump(PlainWebSocket ws, std::weak_ptr<Shared> shared);
extern template Result<Stream> start_pump(TlsWebSocket ws, std::weak_ptr<Shared> shared);

}  // namespace korvane::remote_desktop::transport
