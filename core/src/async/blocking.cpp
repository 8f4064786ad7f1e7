#include "async/blocking.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "util/heap.h"
#include "util/process_wide.h"

namespace korvane {

namespace {

constexpr size_t kMaxBlockingThreads = 512;

// A burst of blocking work (a window of sessions closing, each waiting for
// its goodbye; many terminals opening) can start hundreds of threads; kept
// for good, they would stay in the process for the days a GUI is open.
// Long enough that steady work (a terminal typed into, lookups every few
// seconds) keeps its threads instead of starting one per job.
constexpr std::chrono::milliseconds kDefaultIdleTime = std::chrono::seconds(10);

// Grows by one thread whenever a job finds no idle thread, up to the cap;
// a thread that finds no job for the idle time ends. Whether a thread ends
// is decided under the lock that submit takes, so a job queued at that
// moment either reaches it or sees one idle thread fewer and starts another.
//
// The threads are detached and never joined (util/process_wide.h says why
// the pool outlives them). A thread that ends runs the thread-exit clean-ups
// of the libraries its jobs used, among them OpenSSL's per-thread state;
// once the process exits, OpenSSL frees what those clean-ups touch, so from
// then on no thread of the pool ends and idle ones wait for the process to
// be gone.
class BlockingPool {
 public:
  BlockingPool() {
    // Exit steps run in the reverse order of their registration:
    // OpenSSL's is registered first, so that this one runs before it.
    OPENSSL_init_crypto(0, nullptr);
    std::atexit([] { process_wide<BlockingPool>().hold_threads(); });
  }

  size_t idle() {
    std::lock_guard lock(mutex_);
    return idle_;
  }

  void set_idle_time(std::chrono::milliseconds idle_time) {
    std::lock_guard lock(mutex_);
    idle_time_ = idle_time;
    ready_.notify_all();  // idle threads measure their wait again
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
  void hold_threads() {
    std::lock_guard lock(mutex_);
    exiting_ = true;
  }

  // Waits for a job; false once the thread has been idle for the idle time
  // and has been counted out, and must end.
  bool wait_for_job(std::unique_lock<std::mutex>& lock) {
    const auto idle_since = std::chrono::steady_clock::now();
    while (jobs_.empty()) {
      if (exiting_) {
        ready_.wait(lock);
      } else if (std::chrono::steady_clock::now() - idle_since >= idle_time_) {
        --threads_;
        return false;
      } else {
        ready_.wait_until(lock, idle_since + idle_time_);
      }
    }
    return true;
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool has_job = wait_for_job(lock);
      --idle_;
      if (!has_job) {
        lock.unlock();
        heap::give_back_thread_top();
        return;
      }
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
  std::condition_variable ready_;  // a job was queued, or the idle time changed
  std::condition_variable done_;   // no job queued or running
  std::deque<std::function<void()>> jobs_;
  std::chrono::milliseconds idle_time_ = kDefaultIdleTime;
  bool exiting_ = false;
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t running_ = 0;
};

}  // namespace

void submit_blocking(std::function<void()> job) {
  process_wide<BlockingPool>().submit(std::move(job));
}

size_t idle_blocking_threads() { return process_wide<BlockingPool>().idle(); }

void set_blocking_idle_time(std::chrono::milliseconds idle_time) {
  process_wide<BlockingPool>().set_idle_time(idle_time);
}

void wait_blocking_jobs_done() { process_wide<BlockingPool>().wait_done(); }

}  // namespace korvane
