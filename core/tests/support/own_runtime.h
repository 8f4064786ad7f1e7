// An async runtime of a test's own, destroyed only once the blocking pool is
// done with it: the pool's thread that resumed a coroutine may still be
// waking the runtime after the coroutine has answered the test.
#pragma once

#include "async/blocking.h"
#include "async/runtime.h"

namespace korvane::test {

struct OwnRuntime : AsyncRuntime {
  using AsyncRuntime::AsyncRuntime;
  ~OwnRuntime() { wait_blocking_jobs_done(); }
};

}  // namespace korvane::test
