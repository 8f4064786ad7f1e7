#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>

#include "async/blocking.h"
#include "support/own_runtime.h"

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

}  // namespace
}  // namespace korvane
