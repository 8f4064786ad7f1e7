// Where an interactive shell's output goes: into the attached output sink as
// it arrives, or into a bounded buffer while no sink is attached. Shared by a
// session (api side) and the channel callbacks of its shell (owner thread of
// the connection); one mutex guards all of it and is held only for list work
// and pushes, which never wait.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "util/bytes.h"

namespace korvane::ssh {

// The GUI's end of an output stream. push() reports whether the item was
// posted; destroying the sink ends the GUI's stream.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual bool push(Bytes item) = 0;
};

// How the interactive shell ended.
struct ShellEnd {
  std::optional<uint32_t> exit_status;
  bool ended = false;
};

class ShellOutput {
 public:
  // A shell that nobody reads must not grow memory without bound: past this
  // the oldest buffered output is dropped, as a terminal's scrollback would.
  static constexpr size_t kBufferCap = size_t{8} << 20;

  // Each shell channel gets its own number; events of any other shell (a
  // replaced shell, or one of a connection that was replaced) are ignored,
  // so nothing of an old shell reaches the current stream.
  uint64_t new_shell_number();
  // While a shell is being opened its output is taken already (the prompt
  // may come with the reply to the shell request); it becomes the current
  // shell, with a fresh end record, only once it is open.
  void begin_opening(uint64_t shell);
  void opened(uint64_t shell);
  void opening_failed(uint64_t shell);
  // No shell is current any more (the connection was replaced).
  void forget_shell();

  // Channel events of shell `shell`.
  void deliver(uint64_t shell, std::span<const uint8_t> bytes);
  void exit_status(uint64_t shell, uint32_t status);
  void closed(uint64_t shell);

  // Hands the buffer to `sink` as one item, then keeps the sink for live
  // output (replacing and ending an earlier one), or ends it at once when
  // the shell has ended. If the flush cannot be posted the bytes stay
  // buffered and the sink is dropped.
  void attach(std::unique_ptr<OutputSink> sink);
  // Everything buffered, leaving the buffer empty.
  Bytes take_buffered();
  // Absent while the shell runs; its exit status, or -1 when it ended
  // without reporting one.
  std::optional<int64_t> exit_code();

 private:
  bool is_current(uint64_t shell) const { return shell != 0 && (shell == current_ || shell == opening_); }
  void buffer(std::span<const uint8_t> bytes);
  Bytes join_buffer() const;

  std::mutex mutex_;
  uint64_t next_number_ = 0;
  uint64_t current_ = 0;
  uint64_t opening_ = 0;
  std::unique_ptr<OutputSink> sink_;
  std::deque<std::vector<uint8_t>> buffer_;
  size_t buffered_ = 0;
  ShellEnd end_;
};

}  // namespace korvane::ssh
