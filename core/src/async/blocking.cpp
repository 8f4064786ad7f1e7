#include "async/blocking.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "util/process_wide.h"

namespace korvane {

namespace {

constexpr size_t kMaxBlockingThreads = 512;

// Grows by one thread whenever a job finds no idle thread, up to the cap;
// threads are kept for the life of the process.
class BlockingPool {
 public:
  size_t idle() {
    std::lock_guard lock(mutex_);
    return idle_;
  }

  void wait_done() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return jobs_.empty() && running_ == 0; });
  }

  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_ < kMaxBlockingThreads) {
      ++threads_;
      std::thread([this] { serve(); }).detach();
    } else {
      ready_.notify_one();
    }
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      --idle_;
      ++running_;
      {
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        // Destroyed unlocked: what the job held may itself submit work.
      }
      lock.lock();
      if (--running_ == 0 && jobs_.empty()) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable done_;  // no job queued or running
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t running_ = 0;
};

}  // namespace

void submit_blocking(std::function<void()> job) {
  process_wide<BlockingPool>().submit(std::move(job));
}

size_t idle_blocking_threads() { return process_wide<BlockingPool>().idle(); }

void wait_blocking_jobs_done() { process_wide<BlockingPool>().wait_done(); }

}  // namespace korvane
