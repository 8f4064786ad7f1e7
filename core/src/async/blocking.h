// Blocking work for coroutines: `co_await run_blocking(f)` runs f on a
// process-wide pool of up to 512 threads (started as they are needed) and
// resumes the coroutine on its own executor with f's result or exception.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <memory>
#include <type_traits>
#include <utility>

namespace korvane {

// Queues a job for the blocking pool.
void submit_blocking(std::function<void()> job);

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  namespace asio = boost::asio;
  if constexpr (std::is_void_v<R>) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [](auto handler, F fn) {
          // std::function needs a copyable callable: keep the handler in a shared_ptr.
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          submit_blocking([h, fn = std::move(fn)]() mutable {
            std::exception_ptr ex;
            try {
              fn();
            } catch (...) {
              ex = std::current_exception();
            }
            auto exec = asio::get_associated_executor(*h);
            asio::post(exec, [h, ex]() mutable { (*h)(ex); });
          });
        },
        asio::use_awaitable, std::move(f));
  } else {
    // The value travels as an optional so that R needs no default constructor.
    std::optional<R> result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                            void(std::exception_ptr, std::optional<R>)>(
        [](auto handler, F fn) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          submit_blocking([h, fn = std::move(fn)]() mutable {
            std::exception_ptr ex;
            std::optional<R> value;
            try {
              value.emplace(fn());
            } catch (...) {
              ex = std::current_exception();
            }
            auto exec = asio::get_associated_executor(*h);
            asio::post(exec, [h, ex, value = std::move(value)]() mutable { (*h)(ex, std::move(value)); });
          });
        },
        asio::use_awaitable, std::move(f));
    co_return std::move(*result);
  }
}

}  // namespace korvane
