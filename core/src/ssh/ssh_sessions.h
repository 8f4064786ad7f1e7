// The process-wide table of SSH sessions, keyed by session id: a
// SessionTable (util/session_table.h) of slots. A slot holds one session
// together with the port forwards that end with it; a long operation
// (connect, agent sign-in, opening a shell) takes the session out of its
// slot and stores it back when done.
//
// Locks: the table's lock for map work, then a slot's own lock for work on
// that one session, always in that order and neither across a network wait
// (keystrokes and window changes are queued to the connection's own thread).
// So one stalled peer never holds the SSH calls of other sessions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ssh/session.h"
#include "util/result.h"
#include "util/session_table.h"

namespace korvane::ssh {

// One registered port forward.
struct ForwardEntry {
  std::string session_id;
  std::string kind;  // "local", "remote" or "dynamic"
  std::string listen_addr;
  std::string target;
  std::optional<std::pair<std::string, uint32_t>> remote;  // remote forwards: the requested binding
  std::function<void()> abort;                             // local and dynamic forwards: stops the listener
};

inline constexpr const char* kSessionNotFound = "Session not found";
inline constexpr const char* kOperationInProgress = "A connection operation is already in progress for this session";
inline constexpr const char* kConnectionClosed = "Connection closed";

// What left the table: the listeners are stopped and the sessions
// disconnected after the locks are released, off the runtime threads.
struct Removed {
  std::vector<std::unique_ptr<SshSession>> sessions;
  std::vector<std::function<void()>> aborts;
  bool empty() const { return sessions.empty() && aborts.empty(); }
  // Stops the forwards' listeners, then disconnects the sessions.
  void finish();
};

// One session id's place in the table. Everything in it is guarded by its
// mutex; SshSessions is the only one that touches it.
class SshSessionSlot {
 public:
  explicit SshSessionSlot(std::unique_ptr<SshSession> session) : session_(std::move(session)) {}

 private:
  friend class SshSessions;

  // Empties the slot for good: whatever is stored in it afterwards is
  // handed back to be stopped. Returns whether the slot may leave the table
  // now; not while an operation has the session out.
  bool take_all(Removed& removed);
  bool closed();

  std::mutex mutex_;
  std::unique_ptr<SshSession> session_;  // null while out for an operation, or gone
  bool out_ = false;                     // taken out for a long operation
  bool gone_ = false;                    // left the table
  std::map<std::string, ForwardEntry> forwards_;           // by forward id
  std::map<std::string, std::function<void()>> unlisted_;  // stop switches, by listen address
};

class SshSessions {
 public:
  static SshSessions& get();

  // Enters a new session under its id; hands back what an entry under the
  // same id held.
  Removed add(const std::string& id, std::unique_ptr<SshSession> session);

  // Takes the session out for a long operation: "Session not found", or
  // "A connection operation is already in progress …" while another has it.
  Result<std::unique_ptr<SshSession>> begin_session_operation(const std::string& id);
  // Always called after begin_session_operation, whatever the outcome.
  // Returns the session when it was disconnected meanwhile: the caller
  // disconnects it.
  std::unique_ptr<SshSession> store_session(const std::string& id, std::unique_ptr<SshSession> session);

  // Runs f(session) under the slot's lock; the session is null when the id
  // is unknown or the session is out for an operation. f must not wait.
  template <class F>
  auto with_session(const std::string& id, F f) {
    auto slot = table_.find(id);
    if (!slot) return f(static_cast<SshSession*>(nullptr));
    std::lock_guard lock(slot->mutex_);
    return f(slot->session_.get());
  }
  Result<std::shared_ptr<Connection>> session_for_call(const std::string& id);
  // The session's SFTP client: "Session not found" or "SFTP error: SFTP not
  // initialized".
  Result<std::shared_ptr<SftpClient>> session_sftp(const std::string& id);

  // Takes the session and its forwards out of the table. A session out for
  // an operation keeps its emptied slot until the operation ends: the id
  // reads as busy meanwhile, and the session comes back to be disconnected.
  Removed remove(const std::string& id);
  // The same, only if the session is there and its connection has ended.
  Removed remove_if_closed(const std::string& id);
  // Every session whose connection has ended, with its forwards; their ids.
  std::vector<std::string> remove_closed(Removed& removed);

  // Registers a forward with its session; false when the session has left
  // the table (a session out for an operation comes back with its forwards).
  bool add_forward(const std::string& forward_id, ForwardEntry entry);
  std::optional<ForwardEntry> take_forward(const std::string& forward_id);
  // f(forward_id, entry) for every registered forward, under its slot's lock.
  void each_forward(const std::function<void(const std::string&, const ForwardEntry&)>& f);

  // A loopback forward the GUI opens for itself, outside the registry: it
  // ends with its session all the same. false when the session has left.
  bool add_unlisted(const std::string& session_id, const std::string& listen_addr, std::function<void()> abort);
  // The forward's stop switch, taken out; empty when none is known.
  std::function<void()> take_unlisted(const std::string& listen_addr);

 private:
  SessionTable<SshSessionSlot> table_;
};

}  // namespace korvane::ssh
