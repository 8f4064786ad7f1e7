// A stand-in for the desktop application's end of the GUI control link,
// written from the link's description: it listens on 127.0.0.1, checks the
// token of every connection's first line, answers "ping" and
// "session.attach" itself, and hands every other request to the test's
// handler. It records every line it receives. A connection's descriptor and
// thread go as the connection ends: a test may make thousands of them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/mcp_process.h"

namespace korvane::mcp::test {

class FakeGuiLink {
 public:
  using Json = nlohmann::ordered_json;
  // The lines to answer a request with, written as they are; the line
  // "<close>" closes the connection instead.
  using Handler = std::function<std::vector<std::string>(const Json& request, int connection)>;

  struct Received {
    int connection;  // numbered from 1 in order of acceptance
    Json message;
  };

  explicit FakeGuiLink(std::string token = "link-token");
  ~FakeGuiLink();
  FakeGuiLink(const FakeGuiLink&) = delete;
  FakeGuiLink& operator=(const FakeGuiLink&) = delete;

  uint16_t port() const { return port_; }
  void set_handler(Handler handler);
  // "ping" answers ok false from now on, as a GUI that forgot the connection.
  void refuse_pings(bool refuse);
  // Writes gui_control.json for this link under `home`.
  void describe_in(const TempHome& home, const std::string& token = "") const;
  std::vector<Received> received() const;
  // Requests with this method, in arrival order.
  std::vector<Received> requests(const std::string& method) const;

  // A success reply line for `request`.
  static std::string ok(const Json& request, const Json& result);
  static std::string failure(const Json& request, const Json& error);

 private:
  // One accepted connection, served by a thread of its own.
  struct Served {
    int fd;
    std::thread thread;
    bool ended = false;  // its thread has closed `fd` and is leaving
  };

  void accept_loop();
  void serve(Served& served, int connection);
  // Joins the threads of the connections that ended and forgets them; under
  // `mutex_`, which such a thread no longer needs.
  void reap_ended();

  std::string token_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  Handler handler_;
  bool refuse_pings_ = false;
  std::vector<Received> received_;
  std::list<Served> served_;
  std::thread acceptor_;
};

}  // namespace korvane::mcp::test
