// A MongoDB server of the tests' own, written from the wire protocol's public
// description: it reads OP_MSG commands (and OP_QUERY, which the driver's
// first handshake uses), answers each with what the test scripted for its
// command name, and records every command so that a test checks exactly what
// the client sent. It keeps no data: a find answers what the test says.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::test {

class FakeMongo {
 public:
  struct Received {
    std::string database;  // "$db", or the namespace's database for OP_QUERY
    std::string name;      // the command's first key
    // The command as compact canonical Extended JSON (so Int32 and Int64
    // differ), without "$db" and "lsid".
    std::string json;
  };
  // The reply document as Extended JSON.
  using Answer = std::function<std::string(const Received&)>;

  // Plain TCP; with a certificate and key (PEM files), TLS.
  FakeMongo() : FakeMongo("", "") {}
  FakeMongo(const std::string& cert_file, const std::string& key_file);
  ~FakeMongo();
  FakeMongo(const FakeMongo&) = delete;
  FakeMongo& operator=(const FakeMongo&) = delete;

  uint16_t port() const { return port_; }

  // hello/isMaster (a standalone server of wire version 13 without
  // sessions), ping and endSessions are answered unless scripted; any other
  // command not scripted gets "no such command".
  void answer(const std::string& name, Answer answer);
  void answer(const std::string& name, const std::string& reply) {
    answer(name, [reply](const Received&) { return reply; });
  }
  // Sends `bytes` as the whole reply to `name`, then closes the connection.
  void answer_raw(const std::string& name, std::string bytes);
  // Drops the scripted answers and what was received.
  void reset();

  // What was received, in order; only the commands named `name` when given,
  // never the handshakes.
  std::vector<Received> received(const std::string& name = "") const;

 private:
  struct Peer;
  void accept_loop();
  void serve(int fd);
  void converse(Peer& peer);
  struct Outgoing {
    std::string bytes;
    bool close_after = false;
  };
  // The reply to one request, or nothing to close the connection.
  std::optional<Outgoing> handle(const std::string& message);

  std::shared_ptr<void> tls_;  // the TLS context, when serving TLS
  int listener_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::string> raw_answers_;
  std::vector<Received> received_;
  std::vector<int> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  int32_t next_request_id_ = 1;
};

}  // namespace korvane::test
