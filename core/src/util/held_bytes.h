// Byte buffers handed to the GUI and not yet released by it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "util/bytes.h"

namespace korvane {

// How many bytes of the buffers a producer handed over the GUI still holds:
// its runtime releases each buffer when it lets go of it, which a busy GUI
// may put off for long. A producer that must not run ahead of such a GUI
// looks here before it hands over more.
class HeldBytes {
 public:
  size_t held() const { return bytes_.load(std::memory_order_relaxed); }
  void handed_over(size_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  void released(size_t n) { bytes_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  std::atomic<size_t> bytes_{0};
};

// A buffer for the GUI that counts in `held` from its hand-over until the
// GUI releases it (or at once, when it could not be handed over).
struct CountedBytes {
  Bytes bytes;
  std::shared_ptr<HeldBytes> held;
};

}  // namespace korvane
