/*
 * Gathers small pieces of one kind of channel data into a bounded buffer, handing it on whenever
 * the next piece would overflow it or is of the other kind.
 */
#include "ssh/gathered_data.h"

namespace korvane::ssh {

void GatheredData::take(std::span<const uint8_t> bytes, bool is_stderr, const Deliver& deliver) {
  if (!held_.empty() && (is_stderr != held_stderr_ || held_.size() + bytes.size() > most_)) pass_on(deliver);
  // Anything held has already gone out just above, so a piece of `most_` bytes or more keeps its
  // order behind it.
  if (bytes.size() >= most_) return deliver(bytes, is_stderr);
  if (held_.empty()) {
    held_.reserve(most_);
    held_stderr_ = is_stderr;
  }
  held_.append(bytes);
}

void GatheredData::pass_on(const Deliver& deliver) {
  if (held_.empty()) return;
  deliver(held_.span(), held_stderr_);
  held_.clear();
}

}  // namespace korvane::ssh
