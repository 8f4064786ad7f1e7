#include "ssh/pump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korvane::ssh {

namespace {
constexpr size_t kChunk = 32768;
constexpr size_t kSocketHigh = 262144;  // leave channel data with libssh (closing its window) beyond this
}  // namespace

Pump::Pump(int fd, std::vector<uint8_t> first, uint64_t channel) : fd_(fd), channel_(channel) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  to_fd_.append(first);
  // held_ and ready_ start true: what arrived before the channel's callbacks
  // were set is still with libssh, and the socket may have data already.
}

Pump::~Pump() { ::close(fd_); }

uint32_t Pump::take(std::span<const uint8_t> bytes) {
  const auto len = static_cast<uint32_t>(bytes.size());
  // With nothing queued before them, the bytes go to the socket straight
  // from libssh's buffer; only what the socket does not take is copied.
  size_t sent = writing_ == SocketWriting::Open && to_fd_.empty() ? send_some(bytes) : 0;
  uint32_t taken = len;  // once the socket's reader is gone, everything is dropped
  if (writing_ == SocketWriting::Open) {
    // What the queue has no room for stays with libssh; write_socket
    // fetches it once the socket drains.
    auto rest = bytes.subspan(sent);
    size_t room = to_fd_.size() < kSocketHigh ? kSocketHigh - to_fd_.size() : 0;
    auto queued = std::min(rest.size(), room);
    to_fd_.append(rest.first(queued));
    taken = static_cast<uint32_t>(sent + queued);
  }
  held_ = taken < len;
  return taken;
}

void Pump::keep(std::span<const uint8_t> bytes) {
  if (writing_ == SocketWriting::Open) to_fd_.append(bytes);
}

size_t Pump::send_some(std::span<const uint8_t> bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      to_fd_.clear();
      advance(writing_, SocketWriting::Shut, channel_, "socket writing");
    }
    break;
  }
  return sent;
}

bool Pump::read_socket(ByteQueue& to_channel, bool reading) {
  bool ended = false;
  if (ready_ && reading && to_channel.size() < kQueueHigh) {
    uint8_t buf[kChunk];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      to_channel.append({buf, static_cast<size_t>(n)});
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      ended = true;
    }
  }
  ready_ = false;
  return !ended;
}

Pump::Fetch Pump::write_socket(ssh_channel channel, Receiving receiving) {
  Fetch fetch = Fetch::Ok;
  for (;;) {
    // Each read that leaves libssh's window below 640,000 bytes grants the
    // peer 1,280,000 more, whatever libssh's buffer still holds. So what it
    // held back is fetched whole, and only once the socket has taken all
    // before it: the next such grant then waits until the socket's reader
    // has taken that much, and however slowly it reads, the peer is at most
    // one window and one of libssh's grants ahead of it. Once the socket's
    // reader is gone, what the channel sends is dropped.
    if (held_ && (writing_ == SocketWriting::Shut || to_fd_.empty())) {
      // With bytes in its buffer, a read handles no packets: nothing more
      // comes in while the loop empties the buffer. (The poll handles what
      // has come when the buffer is empty.)
      int left = ssh_channel_poll(channel, 0);
      int n = left;
      while (left > 0) {
        uint8_t buf[kChunk];
        n = ssh_channel_read_nonblocking(channel, buf, static_cast<uint32_t>(std::min<int>(left, sizeof buf)), 0);
        if (n <= 0) break;
        keep({buf, static_cast<size_t>(n)});
        fetched_ += static_cast<size_t>(n);
        left -= n;
      }
      held_ = false;
      // libssh answers SSH_EOF once the peer's end of file came and nothing
      // is left before it: the end of this direction, not a failure. (Also
      // an end of file that came before the pump's callbacks were set.)
      if (n == SSH_EOF || ssh_channel_is_eof(channel)) {
        fetch = Fetch::PeerEof;
      } else if (n < 0 && receiving != Receiving::Closed) {
        return Fetch::ChannelFailed;
      }
    }
    size_t before = to_fd_.size();
    if (!to_fd_.empty()) to_fd_.consume(send_some(to_fd_.front()));
    // Stop once nothing is held back or the socket is full (POLLOUT then
    // brings the loop back).
    if (!held_ || to_fd_.size() == before) break;
  }
  return fetch;
}

void Pump::shut_when_drained(Receiving receiving) {
  if (receiving == Receiving::Open || held_ || !to_fd_.empty() || writing_ == SocketWriting::Shut) return;
  ::shutdown(fd_, SHUT_WR);
  advance(writing_, SocketWriting::Shut, channel_, "socket writing");
}

int Pump::on_ready(socket_t, int, void* pump) {
  static_cast<Pump*>(pump)->ready_ = true;
  return 0;
}

void Pump::watch(ssh_event event, bool reading, size_t queued) {
  short want = 0;
  if (reading && queued < kQueueHigh) want |= POLLIN;
  if (!to_fd_.empty()) want |= POLLOUT;
  if (want == polled_) return;
  unwatch(event);
  if (want && ssh_event_add_fd(event, fd_, want, &Pump::on_ready, this) == SSH_OK) polled_ = want;
}

void Pump::unwatch(ssh_event event) {
  if (polled_ && event) ssh_event_remove_fd(event, fd_);
  polled_ = 0;
}

}  // namespace korvane::ssh
