#include "ssh/identification.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "util/fd.h"
#include "util/files.h"

namespace korvane::ssh {

namespace {

constexpr std::string_view kPrefix = "SSH-";

// Waits until `fd` has something to read; false at the deadline or on error.
bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// How long a server may stay silent before a probe asks what it is.
constexpr std::chrono::milliseconds kProbeAfter{500};
// How long the probe waits to connect, and then for an answer.
constexpr std::chrono::milliseconds kProbeWait{1000};

// Sends our identification over a second connection to the peer of `fd` and
// returns the first line that comes back (none when nothing does in time).
// libssh speaks only once the server has, so a server that waits for the
// client to speak first, as an HTTP server on the wrong port does, would
// otherwise hold the connect until its deadline and then tell nothing.
std::optional<std::string> probe_answer(int fd, std::chrono::steady_clock::time_point deadline) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) return std::nullopt;
  UniqueFd probe(::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe) return std::nullopt;
  const auto until = std::min(deadline, std::chrono::steady_clock::now() + kProbeWait);
  if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 && errno != EINPROGRESS) return std::nullopt;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{probe.get(), POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    int err = 0;
    socklen_t err_len = sizeof err;
    if (ready <= 0 || ::getsockopt(probe.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0 || err != 0) {
      return std::nullopt;
    }
    break;
  }
  constexpr std::string_view kOurs = "SSH-2.0-korvane\r\n";
  if (::send(probe.get(), kOurs.data(), kOurs.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kOurs.size())) {
    return std::nullopt;
  }
  std::string answer;
  while (answer.find('\n') == std::string::npos && answer.size() < 200 && readable(probe.get(), until)) {
    char buf[200];
    ssize_t n = ::recv(probe.get(), buf, sizeof buf - answer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  if (answer.empty()) return std::nullopt;
  return answer;
}

// The first line of a probe's answer as a message can show it.
std::string shown(std::string_view answer) {
  answer = answer.substr(0, answer.find_first_of("\r\n"));
  std::string text;
  for (char c : answer.substr(0, 100)) text += c >= 0x20 && c < 0x7f ? c : '?';
  return text;
}

}  // namespace

Result<void> skip_lines_before_identification(int fd, std::chrono::steady_clock::time_point deadline) {
  char buf[256];
  bool at_line_start = true;
  int lines = 0;
  size_t skipped = 0;
  bool probed = false;
  for (;;) {
    if (!probed && skipped == 0) {
      probed = !readable(fd, std::min(deadline, std::chrono::steady_clock::now() + kProbeAfter));
      if (probed) {
        auto answer = probe_answer(fd, deadline);
        if (answer && !answer->starts_with(kPrefix)) {
          return Err{fmt::format("not an SSH server: it answered '{}'", shown(*answer))};
        }
        continue;
      }
    } else if (!readable(fd, deadline)) {
      return {};
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    // libssh would report a reset as "Socket error: disconnected", or with
    // the error number already gone as "Success".
    if (n == 0) return Err{"the server closed the connection before its SSH greeting"};
    if (n < 0 && errno == ECONNRESET) return Err{"the connection was reset before the server's SSH greeting"};
    if (n < 0) return Err{"reading the server's SSH greeting failed: " + files::os_error(errno)};
    std::string_view seen(buf, static_cast<size_t>(n));
    if (at_line_start) {
      if (seen.starts_with(kPrefix)) return {};
      // A few bytes that may still become "SSH-": poll would not wait for
      // more while these sit unread, so look again shortly.
      if (seen.size() < kPrefix.size() && kPrefix.starts_with(seen)) {
        if (std::chrono::steady_clock::now() >= deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
    }
    size_t end = seen.find('\n');
    size_t take = end == std::string_view::npos ? seen.size() : end + 1;
    if (::recv(fd, buf, take, 0) != static_cast<ssize_t>(take)) return {};
    skipped += take;
    at_line_start = end != std::string_view::npos;
    if (at_line_start) ++lines;
    if (lines > kMaxLinesBeforeIdentification || skipped > kMaxBytesBeforeIdentification) {
      return Err{"Protocol mismatch: the server sent no SSH identification"};
    }
  }
}

}  // namespace korvane::ssh
