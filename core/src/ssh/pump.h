// The socket end of a channel joined to a stream socket: what port forwards
// (local, dynamic and remote), the MCP server's tunnels and the jump-host
// tunnel carry. Back-pressure works both ways: the socket is not read while
// too much waits for the channel's window, and channel data the socket has
// no room for stays with libssh, whose window then stops the peer.
// Owner thread of the connection only (see ssh/connection.h), which keeps
// the channel's own states and queue.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ssh/channel_state.h"
#include "util/byte_queue.h"

namespace korvane::ssh {

class Pump {
 public:
  // Stop reading the socket while this much waits for the channel's window.
  static constexpr size_t kQueueHigh = 65536;

  // Takes `fd` over (closed with the pump) and makes it non-blocking.
  // `first` goes to the socket before anything from the channel. `channel`
  // names the channel in the log.
  Pump(int fd, std::vector<uint8_t> first, uint64_t channel);
  ~Pump();
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // libssh's data callback: how much of `bytes` the socket side took.
  uint32_t take(std::span<const uint8_t> bytes);
  // Channel data that libssh no longer holds: all of it is queued for the
  // socket, whatever the queue holds already.
  void keep(std::span<const uint8_t> bytes);
  // Whether libssh holds channel data the queue had no room for.
  bool holds_back() const { return held_; }
  // Channel data taken from libssh that has not yet reached the socket.
  size_t queued() const { return to_fd_.size(); }
  // Channel data fetched from libssh's buffer since the last call (what
  // take() had no room for, fetched once the socket took all before it).
  size_t fetched_since() { return std::exchange(fetched_, size_t{0}); }

  // Socket to channel: reads into `to_channel` once the socket was reported
  // ready, while `reading` and the queue is below kQueueHigh. False once the
  // socket's input ended (end of file or a read error; what was read before
  // still goes).
  bool read_socket(ByteQueue& to_channel, bool reading);

  enum class Fetch { Ok, PeerEof, ChannelFailed };
  // Channel to socket: fetches all that libssh held back once the queue is
  // empty, and writes what it can. PeerEof when libssh reported the peer's end of
  // file; ChannelFailed when reading the channel failed while the peer had
  // not closed it.
  Fetch write_socket(ssh_channel channel, Receiving receiving);
  // The socket hears the end of file once the peer's came (`receiving` past
  // Open) and everything before it went out.
  void shut_when_drained(Receiving receiving);
  SocketWriting writing() const { return writing_; }

  // The next read_socket reads without waiting for the poll's report.
  void readable() { ready_ = true; }

  // Has `event` poll the socket for what the pump waits for now (`reading`
  // and `queued` as for read_socket), or for nothing.
  void watch(ssh_event event, bool reading, size_t queued);
  // Before the pump goes: `event` no longer polls the socket.
  void unwatch(ssh_event event);

 private:
  static int on_ready(socket_t fd, int revents, void* pump);
  // Sends what the socket takes now; how much that was. A failed socket
  // (its reader gone) drops the queue and shuts this direction.
  size_t send_some(std::span<const uint8_t> bytes);

  const int fd_;
  const uint64_t channel_;
  ByteQueue to_fd_;
  bool held_ = true;  // libssh keeps channel data that to_fd_ had no room for
  size_t fetched_ = 0;
  bool ready_ = true;
  SocketWriting writing_ = SocketWriting::Open;
  short polled_ = 0;
};

}  // namespace korvane::ssh
