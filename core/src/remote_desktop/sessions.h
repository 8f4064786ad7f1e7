// The process-wide table of remote-desktop sessions: each running session
// under a fresh random id, with the sending end of its command channel and
// its shared state. A session stays until the GUI disconnects it, even after
// its protocol loop has ended, so its close reason can still be read.
#pragma once

#include <functional>
#include <limits>
#include <mutex>
#include <memory>
#include <string>

#include "async/bounded_queue.h"
#include "remote_desktop/session.h"
#include "util/result.h"

namespace korvane::remote_desktop {

// Unbounded and in order: commands queue while a session is busy and are
// never refused for load. The session closes it when its loop ends.
class CommandQueue : public BoundedQueue<Command> {
 public:
  CommandQueue() : BoundedQueue<Command>(std::numeric_limits<size_t>::max()) {}

  // Queues the command and calls the waker, if one is set: a session whose
  // loop does not wait on Asio (RDP's) learns there that a command is there.
  bool try_send(Command command) {
    if (!BoundedQueue<Command>::try_send(std::move(command))) return false;
    std::lock_guard lock(waker_mutex_);
    if (waker_) waker_();
    return true;
  }
  void set_waker(std::function<void()> waker) {
    std::lock_guard lock(waker_mutex_);
    waker_ = std::move(waker);
  }

 private:
  std::mutex waker_mutex_;
  std::function<void()> waker_;
};

struct Handle {
  std::shared_ptr<CommandQueue> commands;
  std::shared_ptr<Shared> shared;
};

// Inserts the session under a new version-4 UUID and returns it.
std::string register_session(Handle handle);
// Fails with "remote desktop session not found" or, when the session's loop
// has ended, "the remote desktop session has ended".
Result<void> send(const std::string& id, Command command);
Result<Status> status(const std::string& id);
// Removes the session and tells it to close; an unknown id is no error.
void disconnect(const std::string& id);
// Installs the GUI's sink (ending an earlier subscriber's stream). A closed
// session answers with its Closed event at once; a running one is asked to
// send its size and whole picture.
Result<void> subscribe(const std::string& id, EventSink sink);

}  // namespace korvane::remote_desktop
