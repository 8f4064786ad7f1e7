// A scripted HTTP server for the engines this machine has no server of:
// it answers each request with what the test's handler returns and keeps
// every request it received, so a test checks exactly what was sent. Plain,
// over TLS, or over TLS inside an HTTP CONNECT tunnel (for clients that must
// reach a fixed host name: they are pointed at the fake as their proxy).
// Each connection is served on a thread of its own: one request per
// connection ("Connection: close") unless the test asks for connections
// kept, or kept in words only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {

struct FakeHttpRequest {
  std::string tunnel;  // "host:port" of the CONNECT that carried it, else empty
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers{};  // names in lower case
  std::string body;

  // The header's value, or "<none>".
  std::string header(const std::string& lower_case_name) const;
};

struct FakeHttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class FakeHttpServer {
 public:
  enum class Transport { Plain, Tls, TlsBehindConnect };
  enum class Connections {
    CloseEach,  // "Connection: close" on every reply
    KeepAlive,  // kept until the client closes it
    // The replies leave the connection open, but the server closes it:
    DropAfterReply,   // right after the reply
    DropNextRequest,  // on the next request, which it reads and leaves unanswered (and unrecorded)
  };
  using Handler = std::function<FakeHttpReply(const FakeHttpRequest&)>;

  // TLS transports present `cert_file` (PEM chain) and `key_file`.
  explicit FakeHttpServer(Handler handler, Transport transport = Transport::Plain, std::string cert_file = {},
                          std::string key_file = {});
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // Answers the requests from now on.
  void set_handler(Handler handler);
  // For the connections accepted from now on.
  void set_connections(Connections connections);
  // TLS transports: the certificate the connections accepted from now on
  // present.
  void set_certificate(const std::string& cert_file, const std::string& key_file);
  // Connections accepted so far, and those of them not yet closed.
  size_t connections_accepted() const;
  size_t connections_open() const;
  // Waits until `count` connections are open (the client closes them at
  // its own time); false when that takes longer than `timeout`.
  bool await_connections_open(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // The requests received so far, in arrival order.
  std::vector<FakeHttpRequest> requests() const;
  void forget_requests();

 private:
  struct State;
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace korvane::test
