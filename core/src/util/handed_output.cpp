#include "util/handed_output.h"

#include <algorithm>

#include "util/heap.h"

namespace korvane {

HandedOutput& HandedOutput::of_this_thread() {
  thread_local HandedOutput mine;
  return mine;
}

void HandedOutput::handed(Clock::time_point now) {
  peak_ = std::max(peak_, held_->held());
  if (peak_ >= kWorthGivingBack) due_ = now + kQuiet;
}

int HandedOutput::wait_ms(int limit_ms, Clock::time_point now) const {
  if (!due_) return limit_ms;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due_ - now).count();
  const int until_due = static_cast<int>(std::clamp<int64_t>(left, 0, kQuiet.count()));
  return limit_ms < 0 ? until_due : std::min(limit_ms, until_due);
}

bool HandedOutput::settle(Clock::time_point now) {
  if (!due_ || now < *due_) return false;
  if (held_->held() > 0) {
    due_ = now + kQuiet;
    return false;
  }
  due_.reset();
  peak_ = 0;
  // As after a close: the pages inside free blocks between blocks still in
  // use (malloc_trim), then what lies at the top of this thread's arena,
  // which it leaves alone.
  heap::give_back_free_memory();
  heap::give_back_thread_top();
  return true;
}

}  // namespace korvane
