// SocketCut: what another thread needs to end a database driver
// connection's work at once (a pool's Interrupt): a descriptor of its own
// for the connection's socket, as a driver closes its own when the
// connection fails and the number may then name another file, and whether
// the connection was cut. The statement that ran when it was answers
// kClosedWhileRunning, and its connection is not lent out again.
#pragma once

#include <atomic>
#include <string>

#include "util/fd.h"
#include "util/result.h"

namespace korvane::db {

inline constexpr const char* kClosedWhileRunning = "the database connection was closed while the query ran";

class SocketCut {
 public:
  // Takes a descriptor of its own for the driver's socket, once connected.
  Result<void> keep(int driver_socket);
  // From any thread: shutting the socket down ends a wait for a server that
  // never answers, or one still busy with a long statement; the close that
  // follows resets the connection, so that a server still sending learns at
  // once that nobody reads.
  void cut();
  bool was_cut() const { return cut_; }
  // Whether the server acknowledges what reaches it: false once sent bytes
  // or keepalive's probes have gone unanswered, as on a network gone
  // silent, or when the connection is closed.
  bool server_answering() const;
  // The error of a call that failed on the connection: the driver's own,
  // unless the kernel dropped the connection because the server went silent
  // for the keepalive bound, which drivers tell only as a lost connection
  // or a timed-out read.
  std::string failure_text(std::string driver_error) const;

 private:
  // Set once connected, then only read.
  UniqueFd socket_;
  std::atomic<bool> cut_{false};
};

}  // namespace korvane::db
