// Runs one coroutine to its end on a small runtime shared by the test
// program and hands back its value, for tests written as plain functions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <future>

#include "async/runtime.h"

namespace korvane::test {

template <class T>
T run(boost::asio::awaitable<T> task) {
  // Never destroyed, as the library's own runtime: a connection's thread may
  // still complete a request a test gave up on (a remote forward that timed
  // out) while the program exits, and posts that completion here.
  static AsyncRuntime& runtime = *new AsyncRuntime(2);
  std::promise<T> done;
  auto result = done.get_future();
  boost::asio::co_spawn(
      runtime.executor(), [&]() -> boost::asio::awaitable<void> { done.set_value(co_await std::move(task)); },
      boost::asio::detached);
  return result.get();
}

}  // namespace korvane::test
