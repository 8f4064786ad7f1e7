// The bridge handler: built by the first call of any export, never torn down
// (see util/process_wide.h).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "async/runtime.h"
#include "async/worker_pool.h"
#include "util/process_wide.h"

namespace korvane::bridge {

class BridgeHandler {
 public:
  // Concurrent first calls wait for the one that builds it.
  static BridgeHandler& get();

  // Plain api functions: one job each on a FIFO queue, one thread per CPU.
  WorkerPool& pool() { return pool_; }
  // Async api functions: tasks on the multi-threaded runtime.
  AsyncRuntime& runtime() { return runtime_; }

  // GUI callbacks awaited by a call. No api function awaits one, so nothing
  // is ever pending; true when call_id was pending (and is now answered).
  bool answer_pending_callback(int32_t call_id);

 private:
  friend BridgeHandler& process_wide<BridgeHandler>();
  BridgeHandler();

  WorkerPool pool_;
  AsyncRuntime runtime_;
  std::mutex pending_mutex_;
  std::map<int32_t, int> pending_;  // call id -> waiting receiver (none exist)
};

}  // namespace korvane::bridge
