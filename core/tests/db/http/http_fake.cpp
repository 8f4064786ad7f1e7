#include "db/http/http_fake.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <set>

namespace korvane::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct FakeHttpServer::State {
  Transport transport;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping = false;
  mutable std::mutex mutex;
  Handler handler;                               // guarded by mutex
  Connections connections = Connections::CloseEach;  // guarded by mutex
  std::shared_ptr<asio::ssl::context> tls;       // guarded by mutex
  std::vector<FakeHttpRequest> requests;         // guarded by mutex
  size_t accepted = 0;                           // guarded by mutex
  std::set<int> open;                            // guarded by mutex: the sockets being served
  mutable std::condition_variable closed;        // rung when one of `open` goes
  std::vector<std::thread> serving;              // the accepting thread's, then the destructor's

  template <class Stream>
  void answer(Stream& stream, const http::request<http::string_body>& in, const std::string& tunnel, bool keep) {
    FakeHttpRequest request{
        .tunnel = tunnel, .method = std::string(in.method_string()), .target = std::string(in.target()), .body = in.body()};
    for (const auto& field : in) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      request.headers[name] = std::string(field.value());
    }
    Handler current;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      current = handler;
    }
    FakeHttpReply reply = current(request);
    http::response<http::string_body> out{static_cast<http::status>(reply.status), 11};
    if (!reply.content_type.empty()) out.set(http::field::content_type, reply.content_type);
    if (!keep) out.set(http::field::connection, "close");
    out.body() = std::move(reply.body);
    out.prepare_payload();
    http::write(stream, out);
  }

  // The requests of one connection, until the connection's way ends it.
  template <class Stream>
  void exchange(Stream& stream, boost::beast::flat_buffer& buffer, const std::string& tunnel, Connections way) {
    for (size_t answered = 0;; ++answered) {
      http::request<http::string_body> in;
      http::read(stream, buffer, in);  // throws once the client closed
      if (way == Connections::DropNextRequest && answered == 1) return;
      answer(stream, in, tunnel, way != Connections::CloseEach);
      if (way == Connections::CloseEach || way == Connections::DropAfterReply) return;
    }
  }

  void serve(tcp::socket& socket, Connections way, const std::shared_ptr<asio::ssl::context>& context) {
    boost::beast::flat_buffer buffer;
    if (transport == Transport::Plain) return exchange(socket, buffer, "", way);
    std::string tunnel;
    if (transport == Transport::TlsBehindConnect) {
      http::request_parser<http::empty_body> parser;
      parser.skip(true);  // a CONNECT request has no body
      http::read(socket, buffer, parser);
      tunnel = std::string(parser.get().target());
      asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")));
    }
    asio::ssl::stream<tcp::socket&> stream(socket, *context);
    // Bytes the client sent after the CONNECT belong to the handshake.
    stream.handshake(asio::ssl::stream_base::server, buffer.data());
    buffer.consume(buffer.size());
    exchange(stream, buffer, tunnel, way);
  }

  void run() {
    while (!stopping) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (ec || stopping) continue;
      Connections way;
      std::shared_ptr<asio::ssl::context> context;
      {
        std::lock_guard lock(mutex);
        ++accepted;
        open.insert(socket.native_handle());
        way = connections;
        context = tls;
      }
      serving.emplace_back([this, socket = std::move(socket), way, context]() mutable {
        try {
          serve(socket, way, context);
        } catch (const std::exception&) {
          // A client that gave up (a refused certificate, say) or closed a
          // kept connection ends only its own exchange.
        }
        {
          std::lock_guard lock(mutex);
          open.erase(socket.native_handle());
        }
        closed.notify_all();
        // Closed only once out of `open`, so the destructor never shuts
        // down a descriptor that was reused meanwhile.
        boost::system::error_code ignored;
        socket.close(ignored);
      });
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

void FakeHttpServer::set_connections(Connections connections) {
  std::lock_guard lock(state_->mutex);
  state_->connections = connections;
}

void FakeHttpServer::set_certificate(const std::string& cert_file, const std::string& key_file) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->use_certificate_chain_file(cert_file);
  context->use_private_key_file(key_file, asio::ssl::context::pem);
  std::lock_guard lock(state_->mutex);
  state_->tls = std::move(context);
}

size_t FakeHttpServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

size_t FakeHttpServer::connections_open() const {
  std::lock_guard lock(state_->mutex);
  return state_->open.size();
}

bool FakeHttpServer::await_connections_open(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->closed.wait_for(lock, timeout, [&] { return state_->open.size() == count; });
}

FakeHttpServer::FakeHttpServer(Handler handler, Transport transport, std::string cert_file, std::string key_file)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->transport = transport;
  if (transport != Transport::Plain) set_certificate(cert_file, key_file);
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  thread_ = std::thread([state = state_] { state->run(); });
}

FakeHttpServer::~FakeHttpServer() {
  state_->stopping = true;
  // Wakes the blocking accept.
  boost::system::error_code ec;
  tcp::socket wake(state_->io);
  wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  thread_.join();
  {
    // Wakes the reads of kept connections.
    std::lock_guard lock(state_->mutex);
    for (int socket : state_->open) ::shutdown(socket, SHUT_RDWR);
  }
  for (auto& thread : state_->serving) thread.join();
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
