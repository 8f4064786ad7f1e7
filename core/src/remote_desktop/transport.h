// The byte stream of a remote-desktop session: a direct TCP connection to the
// desktop, or a tunnel through the gateway, a relay reached over a WebSocket
// that forwards the bytes to a connector agent near the desktop. The protocol
// code sees one kind of stream either way: for the gateway it gets one end
// of a local socket pair whose other end a pump task copies to and from the
// WebSocket (gateway_pump.h). When the gateway closes with a reason, or
// breaks off the connection, the pump keeps the reason, or what went wrong,
// as the session's gateway note, which then explains the session's errors.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "remote_desktop/session.h"
#include "util/result.h"

namespace korvane::remote_desktop::transport {

using Stream = boost::asio::generic::stream_protocol::socket;

struct Connected {
  Stream stream;
  // The direct connection's own address; 0.0.0.0:0 for the gateway or when
  // it cannot be read.
  boost::asio::ip::tcp::endpoint local;
};

// Error texts carry their class word; the caller explains them.
boost::asio::awaitable<Result<Connected>> connect(const SessionConfig& config, std::shared_ptr<Shared> shared);

// The gateway's WebSocket URL for one desktop: base URL, "/remote/ws", and
// the query pairs agent_id, host, port, protocol and mode, form-urlencoded.
// Only "wss" is accepted, and "ws" to a loopback name.
Result<boost::urls::url> gateway_url(const Gateway& gateway, std::string_view host, uint16_t port,
                                     std::string_view protocol);

// The text for a refused WebSocket upgrade: the gateway's own words when it
// gave some (bounded in length), a sign-in-again text for 401.
std::string refusal_text(unsigned status, std::string_view body);

// The subprotocol header value that carries the session token, or none when
// the token cannot travel in a header.
std::optional<std::string> subprotocol_header(std::string_view token);

// Pipe capacity a direction, and the most bytes one WebSocket message carries.
inline constexpr size_t kPipeBytes = 0x80000;
inline constexpr size_t kMessageBytes = 0x10000;

}  // namespace korvane::remote_desktop::transport
