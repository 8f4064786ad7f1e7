#include "ssh/identification.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>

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

}  // namespace

Result<void> skip_lines_before_identification(int fd, std::chrono::steady_clock::time_point deadline) {
  char buf[256];
  bool at_line_start = true;
  int lines = 0;
  size_t skipped = 0;
  for (;;) {
    if (!readable(fd, deadline)) return {};
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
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
