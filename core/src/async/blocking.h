// Blocking work for coroutines: `co_await run_blocking(f)` runs f on a
// process-wide pool of up to 512 threads (started as they are needed) and
// resumes the coroutine on its own executor with f's result or exception.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvane {

// Queues a job for the blocking pool.
void submit_blocking(std::function<void()> job);

namespace detail {

// A job and what it hands back. The waiting coroutine sleeps on a timer that
// the job cancels when it is done, so only stock Asio operations cross the
// coroutine boundary.
template <class R>
struct BlockingJob {
  explicit BlockingJob(std::function<R()> fn) : work(std::move(fn)) {}
  std::function<R()> work;
  std::optional<boost::asio::steady_timer> done;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr error;
};

template <class R>
boost::asio::awaitable<R> await_blocking(std::shared_ptr<BlockingJob<R>> job) {
  namespace asio = boost::asio;
  job->done.emplace(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  submit_blocking([job] {
    try {
      if constexpr (std::is_void_v<R>) {
        job->work();
      } else {
        job->result.emplace(job->work());
      }
    } catch (...) {
      job->error = std::current_exception();
    }
    // Wake the coroutine on its own executor, where the timer lives.
    asio::post(job->done->get_executor(), [job] { job->done->cancel(); });
  });
  boost::system::error_code cancelled;
  co_await job->done->async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  if (job->error) std::rethrow_exception(job->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*job->result);
}

}  // namespace detail

// Name the callable before the co_await when it captures anything that owns
// memory: GCC 12 copies a lambda (or any brace-initialised aggregate)
// created inside a co_await expression bit by bit, leaving captured strings
// pointing into the coroutine's frame:
//   auto job = [path] { return read_file(path); };   // fine
//   co_await run_blocking(std::move(job));
//   co_await run_blocking([path] { ... });            // corrupts `path`
template <class F>
boost::asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run_blocking(F&& f) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  return detail::await_blocking<R>(std::make_shared<detail::BlockingJob<R>>(std::forward<F>(f)));
}

}  // namespace korvane
