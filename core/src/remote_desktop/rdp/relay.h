// The RDP stack opens its own socket and cannot run over the session's byte
// stream (a TCP connection or the gateway's pipe). The relay gives it a Unix
// socket in a private directory (mode 0700) to connect to, accepts that one
// connection, removes the socket file and pumps bytes both ways between it
// and the stream, on a thread of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "remote_desktop/transport.h"
#include "util/result.h"

namespace korvane::remote_desktop::rdp {

class Relay {
 public:
  // Listens on a new private socket; the stream is pumped once the stack
  // has connected. A connection that is not up by `limit` is dropped at
  // both ends, so the stack's blocking connect fails then.
  static Result<std::shared_ptr<Relay>> open(transport::Stream stream, std::chrono::seconds limit);
  ~Relay();

  // The socket's path, for the stack to connect to.
  const std::string& path() const { return path_; }
  // The session is up: the time limit no longer applies.
  void connected();
  // Whether the time limit ended the connection.
  bool timed_out() const;
  // Drops both ends (from any thread).
  void close();

  struct State;

 private:
  explicit Relay(std::shared_ptr<State> state, std::string path, std::string dir);
  std::shared_ptr<State> state_;
  std::string path_;
  std::string dir_;
};

}  // namespace korvane::remote_desktop::rdp
