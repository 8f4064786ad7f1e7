/*
 * Telnet calls for the GUI, keyed by session id and backed by the telnet module's session
 * registry. Writes and resizes become a Request that send queues to the session's task, mapping
 * the two failure kinds to display strings. Reading output, disconnecting and the connected check
 * run synchronously.
 */
#include "api/telnet_api.h"

#include "bridge/memory_return.h"
#include "log.h"
#include "telnet/negotiation.h"
#include "telnet/session.h"

namespace korvane::api {

namespace {

std::string not_found(const std::string& session_id) { return "Telnet session not found: " + session_id; }

// The queue's own word for a session whose task has ended.
constexpr const char* kChannelClosed = "channel closed";

// A NotFound failure names the session. Any other failure means the session's task has ended and
// reads as the caller's prefix plus "channel closed", for example "Failed to send resize: channel
// closed".
boost::asio::awaitable<Result<void>> send(std::string session_id, telnet::Request request,
                                          const char* closed_prefix) {
  auto sent = co_await telnet::send(session_id, std::move(request));
  if (sent) co_return Result<void>{};
  if (sent.error() == telnet::SendFailure::NotFound) co_return Err{not_found(session_id)};
  co_return Err{std::string(closed_prefix) + kChannelClosed};
}

}  // namespace

boost::asio::awaitable<Result<void>> telnet_connect(std::string session_id, FfiTelnetConfig config) {
  auto connected = co_await telnet::connect(std::move(session_id), std::move(config));
  if (!connected) co_return Err{"Failed to connect: " + connected.error()};
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> telnet_write(std::string session_id, Bytes data) {
  // Named first: GCC 12 frees what a brace-initialised temporary passed to a
  // coroutine owns twice.
  telnet::Request request{.wire = telnet::escape_data(data.span()), .window = {}};
  // The request carries the data escaped by escape_data and an empty window, unlike a resize.
  co_return co_await send(std::move(session_id), std::move(request), "Failed to send to telnet: ");
}

boost::asio::awaitable<Result<void>> telnet_resize(std::string session_id, uint16_t cols, uint16_t rows) {
  // A resize sends the window-size subnegotiation on the wire and also carries the size itself in
  // the request.
  telnet::Request request{.wire = telnet::window_size_subnegotiation(cols, rows),
                          .window = telnet::WindowSize{cols, rows}};
  co_return co_await send(std::move(session_id), std::move(request), "Failed to send resize: ");
}

Result<Bytes> telnet_read_output(std::string session_id) {
  auto output = telnet::take_output(session_id);
  // An unknown id gives the not-found error rather than empty output.
  if (!output) return Err{not_found(session_id)};
  return std::move(*output);
}

Result<void> telnet_disconnect(std::string session_id) {
  // Memory is given back and the disconnect logged only when a session was actually removed.
  if (!telnet::remove(session_id)) return Err{not_found(session_id)};
  bridge::give_back_memory_after_close();
  log::info("korvane_core::telnet", "Telnet session disconnected: {}", session_id);
  return {};
}

bool telnet_is_connected(std::string session_id) { return telnet::is_connected(session_id); }

}  // namespace korvane::api
