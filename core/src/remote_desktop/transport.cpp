/*
 * Opens the byte stream for one session, either by a direct TCP connect or through the gateway.
 * For the gateway path, gateway_url builds the WebSocket URL and subprotocol_header carries the
 * token. The code then connects over TCP, moves the socket onto a new strand, and runs a TLS
 * handshake with peer and host-name checks when the scheme is "wss". After the WebSocket upgrade,
 * the socket goes to start_pump, whose returned Stream the protocol code reads. Each failure comes
 * back as an Err text that starts with a class word such as [unreachable], [gateway] or
 * [protocol].
 */
#include "remote_desktop/transport.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

#include "net/tcp_connect.h"
#include "remote_desktop/gateway_pump.h"
#include "system_stats/output_text.h"
#include "text_helpers.h"

namespace korvane::remote_desktop::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using system_stats::trim;

namespace {

// as_tuple makes each awaited operation return its error code instead of throwing, so every
// failure can be turned into an Err text.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// A gateway's error page may be long; the user sees a sentence.
constexpr size_t kMaxRefusalBytes = 300;

// ---- direct ----

std::string direct_error(const boost::system::error_code& error, std::string_view host, uint16_t port) {
  // A refused connection and a timeout get their own hints; any other error carries the system's
  // message.
  if (error == asio::error::connection_refused)
    return fmt::format(
        "[unreachable] nothing answers on {}:{} \u2014 is the remote desktop service running and the port open?",
        host, port);
  if (error == asio::error::timed_out) return fmt::format("[unreachable] {}:{} did not answer", host, port);
  return fmt::format("[unreachable] cannot reach {}:{}: {}", host, port, error.message());
}

tcp::endpoint unspecified() { return tcp::endpoint(asio::ip::address_v4::any(), 0); }

asio::awaitable<Result<Connected>> connect_direct(const SessionConfig& config) {
  // Brackets are stripped repeatedly, so "[::1]" reaches the connector as "::1". A host made only
  // of blanks or brackets ends up empty and is rejected.
  std::string_view host = trim(config.host);
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  if (host.empty()) co_return Err{"[protocol] no address set for this host"};
  auto socket = co_await net::tcp_connect(std::string(host), config.port);
  if (!socket) co_return Err{direct_error(socket.error(), host, config.port)};
  // Nagle's algorithm is switched off for interactive traffic; a failure to set the option is
  // ignored, not fatal.
  boost::system::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  tcp::endpoint local = socket->local_endpoint(ignored);
  if (ignored) local = unspecified();
  co_return Connected{Stream(std::move(*socket)), local};
}

// ---- gateway ----

bool form_unreserved(unsigned char c) {
  // These bytes are copied as they are; a space becomes '+', and every other byte, including each
  // byte of a multi-byte UTF-8 character, is percent-encoded.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (form_unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble first, in uppercase hex: '/' (0x2F) becomes "%2F", so "a b/c" encodes to
      // "a+b%2Fc".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

bool loopback_name(std::string_view host) {
  // This is compared with the URL's encoded host, which keeps the brackets, so "[::1]" is the form
  // that matches an IPv6 loopback URL.
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

std::string cut_to_bound(std::string text) {
  if (text.size() <= kMaxRefusalBytes) return text;
  size_t end = kMaxRefusalBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // keep whole characters
  text.resize(end);
  return text + "\u2026";
}

struct Target {
  std::string host;  // for the resolver: an IPv6 address without brackets
  // The host as the URL writes it (brackets kept for IPv6), plus ":port" only when the URL names a
  // port.
  std::string host_header;
  std::string port;
  std::string path_and_query;
  bool tls = false;
};

template <class WebSocket>
asio::awaitable<Result<void>> upgrade(WebSocket& ws, const Target& target, const std::string& subprotocols) {
  // Beast's suggested client timeouts apply to the handshake and to later reads.
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  // The decorator adds the token-bearing Sec-WebSocket-Protocol field to the upgrade request.
  ws.set_option(websocket::stream_base::decorator(
      [subprotocols](websocket::request_type& request) { request.set(http::field::sec_websocket_protocol, subprotocols); }));
  websocket::response_type response;
  auto [error] = co_await ws.async_handshake(response, target.host_header, target.path_and_query, kAwait);
  if (error) {
    // A declined upgrade with a status other than 101 means the gateway answered with its own HTTP
    // response, so its status and body explain the refusal.
    if (error == websocket::error::upgrade_declined && response.result_int() != 101)
      co_return Err{refusal_text(response.result_int(), response.body())};
    co_return Err{"[gateway] cannot reach the server: " + error.message()};
  }
  // The handshake succeeded, but a server that echoes no subprotocol is still treated as a
  // failure.
  if (response[http::field::sec_websocket_protocol].empty())
    co_return Err{"[gateway] cannot reach the server: the server chose no subprotocol"};
  co_return Result<void>{};
}

asio::awaitable<Result<Connected>> connect_gateway(const SessionConfig& config, std::shared_ptr<Shared> shared) {
  const Gateway& gateway = *config.gateway;
  auto url = gateway_url(gateway, config.host, config.port, protocol_name(config.protocol));
  if (!url) co_return Err{url.error()};
  auto header = subprotocol_header(gateway.token);
  if (!header) co_return Err{"[gateway] bad session token"};

  Target target;
  target.tls = url->scheme() == "wss";
  // An IPv6 host is turned into its address text without brackets, for the resolver.
  if (url->host_type() == boost::urls::host_type::ipv6) {
    target.host = url->host_ipv6_address().to_string();
  } else {
    target.host = url->host();
  }
  if (target.host.empty()) co_return Err{"[gateway] the server address names no host"};
  // Without an explicit port the scheme decides: 443 for wss, 80 for ws.
  target.port = url->has_port() ? std::string(url->port()) : (target.tls ? "443" : "80");
  target.host_header = std::string(url->encoded_host()) + (url->has_port() ? ":" + std::string(url->port()) : "");
  // The "?" is always added; gateway_url always sets a query.
  target.path_and_query = std::string(url->encoded_path()) + "?" + std::string(url->encoded_query());

  // A fresh strand on the current executor, so the pump's reads and writes are serialised there.
  auto executor = asio::make_strand(co_await asio::this_coro::executor);
  const uint16_t port = static_cast<uint16_t>(std::stoul(target.port));
  auto socket = co_await net::tcp_connect(target.host, port);
  if (!socket) co_return Err{"[gateway] cannot reach the server: " + socket.error().message()};
  boost::system::error_code ignored;
  socket->set_option(tcp::no_delay(true), ignored);
  // The socket moves onto the pump's strand, so both directions run there.
  tcp::socket on_strand(executor, socket->local_endpoint(ignored).protocol(), socket->release());

  if (!target.tls) {
    PlainWebSocket ws(TrafficWatch{}, std::move(on_strand));
    auto upgraded = co_await upgrade(ws, target, *header);
    if (!upgraded) co_return Err{upgraded.error()};
    // The pump gets only a weak_ptr to the shared state, so it does not keep that state alive by
    // itself.
    auto stream = start_pump(std::move(ws), std::weak_ptr<Shared>(shared));
    if (!stream) co_return Err{stream.error()};
    co_return Connected{std::move(*stream), unspecified()};
  }

  // The TLS client trusts the system's default certificate paths and fails if the peer's
  // certificate does not verify.
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  TlsWebSocket ws(GatewayTcp(TrafficWatch{}, std::move(on_strand)), tls);
  auto& ssl = ws.next_layer();
  // The certificate must also match the gateway's host name or address.
  ssl.set_verify_callback(asio::ssl::host_name_verification(target.host));
  // SNI is sent only for a DNS name, not for an IPv4 or IPv6 address.
  if (url->host_type() == boost::urls::host_type::name &&
      !SSL_set_tlsext_host_name(ssl.native_handle(), target.host.c_str()))
    co_return Err{"[gateway] cannot reach the server: the server name cannot be sent"};
  // TLS is completed before the WebSocket upgrade runs inside it.
  auto [tls_error] = co_await ssl.async_handshake(asio::ssl::stream_base::client, kAwait);
  if (tls_error) co_return Err{"[gateway] cannot reach the server: " + tls_error.message()};
  auto upgraded = co_await upgrade(ws, target, *header);
  if (!upgraded) co_return Err{upgraded.error()};
  auto stream = start_pump(std::move(ws), std::weak_ptr<Shared>(shared));
  if (!stream) co_return Err{stream.error()};
  co_return Connected{std::move(*stream), unspecified()};
}

}  // namespace

Result<boost::urls::url> gateway_url(const Gateway& gateway, std::string_view host, uint16_t port,
                                     std::string_view protocol) {
  std::string_view base = trim(gateway.url);
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string text = std::string(base) + "/remote/ws";
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Err{"[gateway] bad server address"};
  boost::urls::url url(*parsed);
  const bool secure = url.scheme() == "wss";
  // Plain ws is allowed only to a loopback name; any other scheme is refused.
  if (!secure && !(url.scheme() == "ws" && loopback_name(url.encoded_host())))
    return Err{"[gateway] refusing an unencrypted connection to the server"};
  std::string_view connector = trim(gateway.connector_id);
  if (connector.empty()) return Err{"[gateway] no Connector chosen for this host"};

  std::string query;
  // Appends "key=value", with '&' between pairs. Keys are written as they are and values are
  // form-encoded.
  auto pair = [&query](std::string_view key, std::string_view value) {
    if (!query.empty()) query += '&';
    query += key;
    query += '=';
    append_form_encoded(query, value);
  };
  pair("agent_id", connector);
  pair("host", trim(host));
  pair("port", std::to_string(port));
  pair("protocol", protocol);
  pair("mode", "raw");
  url.set_encoded_query(query);
  return url;
}

std::string refusal_text(unsigned status, std::string_view body) {
  // A 401 gets the sign-in text whatever body came with it.
  if (status == 401) return "[gateway] your session with the sign-in service has expired \u2014 sign in again";
  // The body is made valid UTF-8 lossily and trimmed; an empty result falls back to naming the
  // HTTP status.
  std::string text(trim(utf8_lossy(body)));
  if (text.empty()) return fmt::format("[gateway] the server refused the connection (HTTP {})", status);
  return "[gateway] " + cut_to_bound(std::move(text));
}

std::optional<std::string> subprotocol_header(std::string_view token) {
  // The value lists two comma-separated items, a fixed name and then the trimmed token.
  std::string value = "korvane-jwt, " + std::string(trim(token));
  for (unsigned char c : value) {
    // Field values are visible characters, blanks and tabs (RFC 9110).
    if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
  }
  return value;
}

asio::awaitable<Result<Connected>> connect(const SessionConfig& config, std::shared_ptr<Shared> shared) {
  // Whether a gateway is configured decides the path; the shared state is needed only for the
  // gateway pump.
  if (config.gateway) co_return co_await connect_gateway(config, std::move(shared));
  co_return co_await connect_direct(config);
}

}  // namespace korvane::remote_desktop::transport
