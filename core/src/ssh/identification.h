// The lines a server may send before its identification ("SSH-2.0-...").
// libssh skips such lines without limit, so a server that never identifies
// itself would keep a connect reading until its time limit; here they are
// taken off the socket first, up to a bound, and libssh starts at the
// identification.
#pragma once

#include <chrono>

#include "util/result.h"

namespace korvane::ssh {

// At most this many lines, and this many bytes in all, come before the
// identification (OpenSSH's client allows 1024 lines too).
inline constexpr int kMaxLinesBeforeIdentification = 1024;
inline constexpr size_t kMaxBytesBeforeIdentification = 256 * 1024;

// Consumes whole lines from the blocking socket `fd` until the next bytes
// start with "SSH-". The deadline ends the wait without an error (libssh
// then reports it); the end of the stream or a reset before the
// identification, and more lines or bytes than the bounds above, are
// errors. A server silent for half a second is asked on a second connection
// what it is: one that answers our identification with anything but its own
// is no SSH server, which is an error that shows its answer.
Result<void> skip_lines_before_identification(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace korvane::ssh
