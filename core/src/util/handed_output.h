// The memory of the output a long-lived thread hands to the GUI a piece at a
// time: a terminal's, posted by the thread that reads it (an SSH
// connection's owner thread, a local terminal's reader). Each piece, and
// what the GUI's side builds around it as it is posted, comes from that
// thread's malloc arena, and the GUI frees it whenever it gets to it, which a
// busy GUI puts off for long. What it freed then lies at the top of the arena,
// which malloc keeps (util/heap.h): a terminal that once streamed hundreds of
// MiB to a GUI that fell behind would hold that peak for as long as its
// thread lives, however long nothing more is printed.
//
// So the thread counts what it hands over, and once the GUI held a
// noticeable amount at once, its output has been quiet for a while and the
// GUI has let go of all of it, the thread gives back the free memory of the
// heap and the top of its arena, as a thread of a closed session does. A
// GUI that keeps up never holds that much, and costs nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "util/big_blocks.h"
#include "util/held_bytes.h"

namespace korvane {

class HandedOutput {
 public:
  using Clock = std::chrono::steady_clock;

  // What the GUI must have held at once for a give-back to follow.
  static constexpr size_t kWorthGivingBack = size_t{2} << 20;
  // How long the output stays quiet first, and how often a GUI that still
  // holds some of it is looked at again.
  static constexpr std::chrono::milliseconds kQuiet{2000};

  // The most of a terminal's output handed over as one piece: what an SSH
  // shell's channel read in one turn of its connection's loop, what a local
  // terminal's reader took in at one wake-up. A message per packet or read
  // would cost the GUI one for every few hundred bytes of a program that
  // prints without pause. Below the size from which a buffer is a mapping of
  // its own, so that a GUI that falls behind and holds thousands of pieces
  // never runs into the system's limit on mappings.
  static constexpr size_t kLargestPiece = size_t{64} << 10;
  static_assert(kLargestPiece < big_blocks::kMappedFrom);

  // The calling thread's own.
  static HandedOutput& of_this_thread();

  // Counts the buffers of this thread's output from their hand-over until
  // the GUI releases them (CountedBytes).
  const std::shared_ptr<HeldBytes>& held() const { return held_; }
  // A buffer counted in held() was handed over at `now`.
  void handed(Clock::time_point now);

  // How long the thread may wait for its other work before it calls
  // settle(), at most `limit_ms` (-1 for no limit); `limit_ms` itself while
  // no give-back is due.
  int wait_ms(int limit_ms, Clock::time_point now) const;
  // Gives the memory back once it is due and the GUI holds nothing more;
  // while it still holds some, looks again kQuiet later. True when it gave
  // back now.
  bool settle(Clock::time_point now);

  // Whether a give-back is due at some time, for tests.
  bool due() const { return due_.has_value(); }

 private:
  std::shared_ptr<HeldBytes> held_ = std::make_shared<HeldBytes>();
  // The most the GUI held at once since the last give-back.
  size_t peak_ = 0;
  std::optional<Clock::time_point> due_;
};

}  // namespace korvane
