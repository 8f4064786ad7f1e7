#include "async/worker_pool.h"

#include <chrono>

#include "util/heap.h"

namespace korvane {

namespace {
constexpr auto kPollBeforeSleep = std::chrono::microseconds(50);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}
}  // namespace

WorkerPool::WorkerPool(size_t threads) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::wake_idle() {
  // Taken so that a thread between its look at the ask and its sleep is
  // asleep by the time of the notify, or sees the ask.
  { std::lock_guard lock(mutex_); }
  ready_.notify_all();
}

void WorkerPool::submit(Job job) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    queued_.fetch_add(1, std::memory_order_release);
    // Pollers pick up as many jobs as there are pollers; wake sleepers for the rest.
    wake = sleeping_ > 0 && jobs_.size() > polling_.load(std::memory_order_relaxed);
  }
  if (wake) ready_.notify_one();
}

bool WorkerPool::try_pop(Job& job) {
  if (queued_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(mutex_);
  if (jobs_.empty()) return false;
  job = std::move(jobs_.front());
  jobs_.pop_front();
  queued_.fetch_sub(1, std::memory_order_relaxed);
  polling_.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

void WorkerPool::serve() {
  Job job;
  for (;;) {
    auto deadline = std::chrono::steady_clock::now() + kPollBeforeSleep;
    polling_.fetch_add(1, std::memory_order_relaxed);
    bool found = false;
    while (!(found = try_pop(job)) && std::chrono::steady_clock::now() < deadline) cpu_relax();
    if (!found) {
      std::unique_lock lock(mutex_);
      polling_.fetch_sub(1, std::memory_order_relaxed);
      for (;;) {
        ++sleeping_;
        ready_.wait(lock, [this] { return stopping_ || !jobs_.empty() || heap::thread_asked_to_give_back(); });
        --sleeping_;
        if (stopping_ || !jobs_.empty()) break;
        // Neither polling nor asleep meanwhile: a job that comes wakes a
        // sleeping thread, or waits for this one.
        lock.unlock();
        heap::give_back_thread_top_if_asked();
        lock.lock();
      }
      if (jobs_.empty()) return;  // stopping
      job = std::move(jobs_.front());
      jobs_.pop_front();
      queued_.fetch_sub(1, std::memory_order_relaxed);
    }
    job();
    job = nullptr;
  }
}

}  // namespace korvane
