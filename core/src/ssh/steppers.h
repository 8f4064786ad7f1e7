// The openings and channel requests of one connection that wait for the
// server, made a step at a time from the connection's loop, so that while
// one waits the rest of the connection goes on (keystrokes, window changes,
// other channels' bytes, keepalives).
//
// libssh 0.10 in non-blocking mode answers SSH_AGAIN from a channel opening
// and from every channel request that wants a reply while the reply is
// pending; the same call made again later, on the same channel with the same
// arguments, picks up the pending state (each channel keeps its own). A
// stepper makes its calls one after another, each again in every turn of the
// loop until it is answered or its time limit runs out.
// Owner thread only (see ssh/connection.h).
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace korvane::ssh {

// One call of a stepper: `call` on the stepper's channel, made again while
// it answers SSH_AGAIN. `what` names it when the server does not answer in
// time ("the shell request").
struct Step {
  std::string what;
  std::function<int(ssh_channel)> call;
  bool refusal_ignored = false;  // a refusal moves on to the next step
};

class Steppers {
 public:
  using Clock = std::chrono::steady_clock;
  using Done = std::function<void(Result<void>)>;
  // Whether requests may still be made on a channel: the connection still
  // watches it and the server has not closed it.
  using Watched = std::function<bool(ssh_channel)>;

  // `limit`: how long the server may take to answer one call.
  explicit Steppers(std::chrono::seconds limit) : limit_(limit) {}
  Steppers(const Steppers&) = delete;
  Steppers& operator=(const Steppers&) = delete;

  // Opens `channel`, which is the stepper's until it is open: freed when the
  // opening fails. An opening given up for want of an answer goes on unseen
  // for one more limit, so that a channel the server opens late is closed
  // rather than left open on the server for the rest of the connection.
  void open(ssh_channel channel, Step step, Done done);
  // Makes `steps` on a watched channel, one after another.
  void request(ssh_channel channel, std::vector<Step> steps, Done done);

  // Moves every stepper on as far as the server has answered. `done` hears
  // SSH_OK's success, libssh's text for a failure, or that the server did
  // not answer within the limit. A `done` may start further steppers.
  void service(ssh_session session, const Watched& watched);
  // `channel` is about to be freed (the server closed it, or its owner
  // did): the steppers of its requests learn now what the server answered
  // before it went, and hear it at the next service.
  void channel_gone(ssh_channel channel, ssh_session session);
  // The connection ended: every stepper hears "connection closed".
  void fail_all();

  // Whether any call waits for the server's answer.
  bool awaiting() const;
  // Whether a stepper has yet to make its first call (one started after
  // this turn's service) or to hear its outcome: the loop must not sleep
  // before it has.
  bool has_fresh() const;
  // When the first time limit runs out; absent while none runs.
  std::optional<Clock::time_point> next_deadline() const;

 private:
  struct Stepper {
    ssh_channel channel = nullptr;
    bool opening = false;
    std::deque<Step> steps;
    Done done;  // empty once the caller gave up on an opening
    std::optional<Clock::time_point> deadline;  // set once the current call waits
    bool fresh = true;  // no call made yet
    std::optional<Result<void>> outcome;  // settled by channel_gone, heard at the next service
  };
  void pass(ssh_session session, const Watched& watched);
  // Absent while the stepper waits.
  std::optional<Result<void>> advance(Stepper& s, ssh_session session, const Watched& watched, Clock::time_point now);

  const std::chrono::seconds limit_;
  std::list<Stepper> steppers_;
};

}  // namespace korvane::ssh
