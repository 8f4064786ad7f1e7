// A fixed set of plain threads serving one first-in-first-out job queue
// without a bound. A thread that runs out of work polls the queue for a few
// microseconds before it sleeps: calls from the GUI come in bursts, and
// waking a sleeping thread costs more than the short calls themselves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane {

class WorkerPool {
 public:
  using Job = std::function<void()>;

  explicit WorkerPool(size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void submit(Job job);
  // Wakes the sleeping threads to look again at what they may have been
  // asked (heap::ask_threads_to_give_back).
  void wake_idle();

 private:
  void serve();
  bool try_pop(Job& job);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  std::atomic<size_t> queued_{0};  // read without the lock while polling
  // Threads polling the queue; changed under the lock except when a thread
  // starts polling, so a submit may at worst wake one thread too many.
  std::atomic<size_t> polling_{0};
  size_t sleeping_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace korvane
