// Blocking work for coroutines: `co_await run_blocking(f)` runs f on a
// process-wide pool of up to 512 threads (started as they are needed, ended
// once idle for some seconds) and resumes the coroutine on its own executor
// with f's result or exception.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/unwind.h"

namespace korvane {

// Queues a job for the blocking pool.
void submit_blocking(std::function<void()> job);

// Threads of the blocking pool waiting for a job. The pool keeps an idle
// thread for some seconds, so what a piece of work leaves behind is counted
// without these.
size_t idle_blocking_threads();

// How long a thread of the pool waits for a job before it ends (10 s unless
// set); threads already waiting go by the new time. For tests, which need
// not wait that long.
void set_blocking_idle_time(std::chrono::milliseconds idle_time);

// Waits until no job is queued or running. A job's last act is to post its
// outcome to the runtime of the coroutine that waits for it, so a program
// waits for this before it destroys a runtime the pool may still post to.
void wait_blocking_jobs_done();

namespace detail {

// A job and what it hands back to the coroutine that waits for it.
template <class R>
struct BlockingJob {
  explicit BlockingJob(std::function<R()> fn) : work(std::move(fn)) {}
  std::function<R()> work;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result{};
  std::exception_ptr error;
};

template <class R>
boost::asio::awaitable<R> await_blocking(std::shared_ptr<BlockingJob<R>> job) {
  namespace asio = boost::asio;
  // Named, not written inside the co_await (see run_blocking).
  auto initiation = [job](auto handler) {
    // std::function wants a copyable job; the handler is move-only.
    auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
    submit_blocking([job, waiting] {
      try {
        if constexpr (std::is_void_v<R>) {
          job->work();
        } else {
          job->result.emplace(job->work());
        }
      } catch (...) {
        job->error = caught_exception();
      }
      // Resume the coroutine on its own executor.
      asio::post(asio::get_associated_executor(*waiting), [waiting] { (*waiting)(); });
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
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
