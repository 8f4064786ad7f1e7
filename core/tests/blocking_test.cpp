#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "async/blocking.h"
#include "support/own_process.h"
#include "support/own_runtime.h"
#include "terminal_support.h"

namespace korvane {
namespace {

// Callables that own their state (strings long enough to live on the heap
// and short ones kept inline) must reach the blocking thread intact.
boost::asio::awaitable<std::string> join_on_blocking_pool(std::string a, std::string b) {
  auto join = [a, b = std::move(b)] { return a + "|" + b; };
  std::string joined = co_await run_blocking(std::move(join));
  auto inspect = [s = joined] { (void)s.size(); };
  co_await run_blocking(std::move(inspect));
  co_return joined;
}

TEST(Blocking, OwnedCapturesSurviveTheHandOver) {
  test::OwnRuntime runtime(2);
  for (const auto& [a, b] : {std::pair<std::string, std::string>{"x", "y"},
                             {std::string(100, 'a'), std::string(3, 'b')}}) {
    auto result = boost::asio::co_spawn(runtime.executor(), join_on_blocking_pool(a, b), boost::asio::use_future);
    EXPECT_EQ(result.get(), a + "|" + b);
  }
}

TEST(Blocking, ExceptionsReachTheAwaitingCoroutine) {
  test::OwnRuntime runtime(1);
  auto failing = []() -> boost::asio::awaitable<int> {
    auto fail = []() -> int { throw std::runtime_error("blocked and failed"); };
    co_return co_await run_blocking(std::move(fail));
  };
  auto result = boost::asio::co_spawn(runtime.executor(), failing(), boost::asio::use_future);
  EXPECT_THROW(result.get(), std::runtime_error);
}

TEST(Blocking, QuickJobsNeverLoseTheirWakeUp) {
  // A job that ends before its coroutine has gone to sleep must still wake it:
  // many instant jobs on a busy runtime give that ordering plenty of chances.
  test::OwnRuntime runtime(8);
  auto many = []() -> boost::asio::awaitable<int> {
    int total = 0;
    for (int i = 0; i < 20000; ++i) {
      auto one = [] { return 1; };
      total += co_await run_blocking(std::move(one));
    }
    co_return total;
  };
  auto result = boost::asio::co_spawn(runtime.executor(), many(), boost::asio::use_future);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a wake-up was lost";
  EXPECT_EQ(result.get(), 20000);
}

TEST(Blocking, AJobsStateMaySubmitWorkWhenItIsReleased) {
  // Whatever a job holds is released after it ran, and its destructor may
  // hand the last of the work to the pool (as a connection's clients do).
  std::promise<void> released;
  struct SubmitsWhenDestroyed {
    explicit SubmitsWhenDestroyed(std::promise<void>* p) : released(p) {}
    ~SubmitsWhenDestroyed() {
      submit_blocking([p = released] { p->set_value(); });
    }
    std::promise<void>* released;
  };
  auto holder = std::make_shared<SubmitsWhenDestroyed>(&released);
  submit_blocking([holder = std::move(holder)] {});
  EXPECT_EQ(released.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// The idle time for one test, the shipped one restored after it.
class ShortIdleTime {
 public:
  explicit ShortIdleTime(std::chrono::milliseconds idle_time) { set_blocking_idle_time(idle_time); }
  ~ShortIdleTime() { set_blocking_idle_time(std::chrono::seconds(10)); }
  ShortIdleTime(const ShortIdleTime&) = delete;
  ShortIdleTime& operator=(const ShortIdleTime&) = delete;
};

// Runs `count` jobs that each wait until all of them run at once, so the
// pool must grow to as many threads. The process's threads while they all
// ran, or 0 if they never did.
size_t burst(int count) {
  struct Meeting {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    int left = 0;
    size_t threads = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  for (int k = 0; k < count; ++k) {
    submit_blocking([meeting, count] {
      std::unique_lock lock(meeting->mutex);
      if (++meeting->arrived == count) {
        meeting->threads = test::threads_running();
        meeting->changed.notify_all();
      }
      meeting->changed.wait_for(lock, std::chrono::seconds(20), [&] { return meeting->arrived == count; });
      ++meeting->left;
      meeting->changed.notify_all();
    });
  }
  std::unique_lock lock(meeting->mutex);
  meeting->changed.wait(lock, [&] { return meeting->left == count; });
  return meeting->threads;
}

// Runs a job on the pool; false if it has not run within seconds.
bool runs_promptly() {
  auto ran = std::make_shared<std::promise<void>>();
  submit_blocking([ran] { ran->set_value(); });
  return ran->get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

TEST(Blocking, ThreadsOfABurstEndOnceIdleAndNewJobsStillRun) {
  ShortIdleTime idle(std::chrono::milliseconds(200));
  // What the earlier tests grew ends first: the process's own threads remain.
  ASSERT_TRUE(test::eventually([] { return idle_blocking_threads() == 0; }));
  // A thread counted out of the pool may still be on its way out of the
  // process: the count is taken once it has held still for 200 ms.
  size_t before = test::threads_running();
  int unchanged = 0;
  ASSERT_TRUE(test::eventually([&] {
    const size_t now = test::threads_running();
    unchanged = now == before ? unchanged + 1 : 0;
    before = now;
    return unchanged == 20;
  }));

  constexpr int kBurst = 64;
  EXPECT_GE(burst(kBurst), before + kBurst) << "the pool did not grow to run the burst at once";
  EXPECT_TRUE(test::eventually([&] { return test::threads_running() <= before; }))
      << test::threads_running() << " threads, " << before << " before the burst";
  EXPECT_EQ(idle_blocking_threads(), 0u);
  EXPECT_TRUE(runs_promptly());
  // And the pool grows again for the next burst.
  EXPECT_GE(burst(kBurst), before + kBurst);
}

TEST(Blocking, AJobQueuedAsTheIdleThreadEndsRunsPromptly) {
  // The pool's one thread is left idle for about the idle time, a little
  // less or more, before the next job comes: some of them come just as it
  // decides to end.
  constexpr auto kIdle = std::chrono::milliseconds(20);
  ShortIdleTime idle(kIdle);
  for (int k = 0; k < 60; ++k) {
    std::this_thread::sleep_for(kIdle + std::chrono::microseconds(250 * (k % 9)) - std::chrono::milliseconds(1));
    ASSERT_TRUE(runs_promptly()) << "job " << k;
  }
}

}  // namespace
}  // namespace korvane
