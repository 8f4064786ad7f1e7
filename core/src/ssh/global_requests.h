// The global requests of one connection and its keepalives. libssh keeps a
// single slot for the reply to a global request, so keepalives,
// "tcpip-forward" and its cancel run one after another from one queue.
// Owner thread only (see ssh/connection.h).
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "ssh/peer.h"

namespace korvane::ssh {

// The answer to a queued global request: libssh's return code (SSH_OK or
// SSH_ERROR) and, for an error, libssh's error text. Absent when the
// connection ended before the request was answered.
struct GlobalReply {
  int rc = SSH_ERROR;
  std::string error;
};

class GlobalRequests {
 public:
  using Clock = std::chrono::steady_clock;
  // `step` is called again and again while it answers SSH_AGAIN (libssh's
  // non-blocking contract, e.g. ssh_channel_listen_forward with the same
  // arguments each time).
  using Step = std::function<int(ssh_session)>;
  using Done = std::function<void(std::optional<GlobalReply>)>;

  GlobalRequests(const ClientConfig& config, std::string host) : config_(config), host_(std::move(host)) {}
  GlobalRequests(const GlobalRequests&) = delete;
  GlobalRequests& operator=(const GlobalRequests&) = delete;

  // Counts what the session reads from the server, which answers a keepalive
  // as well as its reply does.
  void count_received(ssh_session session) { ssh_set_counters(session, &received_, nullptr); }
  // What the session has read from the server so far.
  uint64_t received() const { return received_.in_bytes; }

  void enqueue(Step step, Done done) { queue_.push_back({std::move(step), std::move(done)}); }
  // Moves the queue on as far as the server has answered.
  void service(ssh_session session);
  // The connection ended: every request still queued hears so.
  void fail_all();

  // Keepalives start once the connection is signed in; before that a server
  // may treat them as a protocol error.
  void start_keepalive();
  // Sends a keepalive when one is due. False when the server has left a
  // question unanswered for the keepalive's interval times its count, and
  // the connection is to be dropped.
  bool service_keepalive();
  // A blocking call that began at `began` has returned. If the server sent
  // nothing meanwhile and the call waited, its request went unanswered as a
  // keepalive would have: a connection whose calls each wait out their time
  // limit on a silent server is dropped within the same bound as an idle
  // one, however many calls are queued.
  void waited(Clock::time_point began);
  // A request of the connection's waits for the server's answer: unless the
  // server sends something, the keepalive's bound runs from now on.
  void awaiting_reply();
  // How long a blocking call may wait before the connection is due to be
  // dropped (absent: no limit of the keepalive's).
  std::optional<Clock::duration> time_left() const;
  // How long the loop may wait before the next keepalive is due (-1: no limit).
  int wait_ms() const;

 private:
  struct Entry {
    Step step;
    Done done;
  };

  const ClientConfig config_;
  const std::string host_;  // for the log
  std::deque<Entry> queue_;
  bool keepalive_on_ = false;
  bool keepalive_pending_ = false;
  Clock::time_point next_keepalive_;
  // Since when a keepalive or a call's request has been waiting for the
  // server, which has sent nothing since.
  std::optional<Clock::time_point> unanswered_since_;
  ssh_counter_struct received_{};  // libssh counts the bytes read from the server here
  uint64_t received_seen_ = 0;
};

}  // namespace korvane::ssh
