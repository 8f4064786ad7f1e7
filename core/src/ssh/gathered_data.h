// A channel's data held for the rest of a turn of the connection's loop,
// for a consumer that takes what a turn read in one call rather than a call
// per packet (ChannelEvents::gather): a terminal whose every call becomes a
// message to the GUI.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "util/bytes.h"

namespace korvane::ssh {

class GatheredData {
 public:
  using Deliver = std::function<void(std::span<const uint8_t> bytes, bool is_stderr)>;

  // At most `most` bytes are held: data that would pass it first hands on
  // what is held, and a piece of `most` or more goes on by itself.
  explicit GatheredData(size_t most) : most_(most) {}

  // Takes a piece of the channel's data, handing `deliver` what must go
  // now: the data held before, when the piece would pass the bound or is of
  // the other kind (extended or not), and the piece itself when that large.
  void take(std::span<const uint8_t> bytes, bool is_stderr, const Deliver& deliver);
  // Hands on what is held, if anything, as one piece.
  void pass_on(const Deliver& deliver);

  bool empty() const { return held_.empty(); }

 private:
  const size_t most_;
  Bytes held_;  // its block is taken once, at `most_` bytes, and kept
  bool held_stderr_ = false;
};

}  // namespace korvane::ssh
