/*
 * Runs a blocking HTTP server on one thread, on an ephemeral loopback port. It answers each
 * connection with one response from a swappable handler and then closes it. Depending on Transport
 * it serves plain HTTP, TLS, or TLS after answering an HTTP CONNECT, recording the tunnel target.
 * State is shared through a shared_ptr by the owner and the server thread, and its mutex guards
 * the handler and the request log. The destructor sets stopping and opens one connection to wake
 * the blocking accept before joining the thread.
 */
#include "support/http_fake.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>

namespace korvane::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct FakeHttpServer::State {
  Handler handler;
  Transport transport;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::atomic<bool> stopping = false;
  mutable std::mutex mutex;
  std::vector<FakeHttpRequest> requests;

  template <class Stream>
  void answer(Stream& stream, boost::beast::flat_buffer& buffer, std::string tunnel) {
    http::request<http::string_body> in;
    http::read(stream, buffer, in);
    FakeHttpRequest request{.tunnel = std::move(tunnel),
                            .method = std::string(in.method_string()),
                            .target = std::string(in.target()),
                            .body = in.body()};
    for (const auto& field : in) {
      std::string name(field.name_string());
      // Header names are lowered so that lookups ignore case; for a repeated header, the last
      // value wins.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      request.headers[name] = std::string(field.value());
    }
    // The handler is copied under the lock and called outside it, so a slow handler does not block
    // set_handler or requests().
    Handler current;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      current = handler;
    }
    FakeHttpReply reply = current(request);
    // The 11 is HTTP version 1.1 in Beast's encoding.
    http::response<http::string_body> out{static_cast<http::status>(reply.status), 11};
    if (!reply.content_type.empty()) out.set(http::field::content_type, reply.content_type);
    // Only one request is read per connection, so each response tells the client the connection
    // ends.
    out.set(http::field::connection, "close");
    out.body() = std::move(reply.body);
    out.prepare_payload();
    http::write(stream, out);
  }

  void serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    if (transport == Transport::Plain) return answer(socket, buffer, "");
    std::string tunnel;
    if (transport == Transport::TlsBehindConnect) {
      http::request_parser<http::empty_body> parser;
      parser.skip(true);  // a CONNECT request has no body
      http::read(socket, buffer, parser);
      tunnel = std::string(parser.get().target());
      asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")));
    }
    // The TLS stream borrows the socket by reference; the socket lives in serve's parameter until
    // the exchange ends.
    asio::ssl::stream<tcp::socket&> stream(socket, tls);
    // Bytes the client sent after the CONNECT belong to the handshake.
    stream.handshake(asio::ssl::stream_base::server, buffer.data());
    // The handshake has used the bytes left over from the CONNECT read, so they are dropped before
    // the request is read over TLS.
    buffer.consume(buffer.size());
    answer(stream, buffer, std::move(tunnel));
  }

  void run() {
    while (!stopping) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // After stop, the waking connection from the destructor is accepted and dropped, and the
      // loop ends.
      if (ec || stopping) continue;
      try {
        serve(std::move(socket));
      } catch (const std::exception&) {
        // A client that gave up (a refused certificate, say) ends only its
        // own exchange.
      }
    }
  }
};

std::string FakeHttpRequest::header(const std::string& lower_case_name) const {
  auto it = headers.find(lower_case_name);
  return it == headers.end() ? "<none>" : it->second;
}

void FakeHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

FakeHttpServer::FakeHttpServer(Handler handler, Transport transport, std::string cert_file, std::string key_file)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->transport = transport;
  if (transport != Transport::Plain) {
    state_->tls.use_certificate_chain_file(cert_file);
    state_->tls.use_private_key_file(key_file, asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, which is read back into port_.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  // The thread holds its own shared_ptr to State, so State lives until both the thread and the
  // server have let go of it.
  thread_ = std::thread([state = state_] { state->run(); });
}

FakeHttpServer::~FakeHttpServer() {
  state_->stopping = true;
  // Wakes the blocking accept.
  boost::system::error_code ec;
  tcp::socket wake(state_->io);
  // A connect error is ignored; the join that follows still waits for the loop to see stopping.
  wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  thread_.join();
}

std::vector<FakeHttpRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

void FakeHttpServer::forget_requests() {
  std::lock_guard lock(state_->mutex);
  state_->requests.clear();
}

}  // namespace korvane::test
