#include "async/runtime.h"

namespace korvane {

AsyncRuntime::AsyncRuntime(size_t threads)
    : ctx_(static_cast<int>(threads)), work_(boost::asio::make_work_guard(ctx_)) {
  threads_.reserve(threads);
  try {
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
  } catch (...) {
    // No destructor runs for a half-built runtime: the threads already
    // started must be joined here, or their destruction ends the process.
    work_.reset();
    ctx_.stop();
    for (auto& t : threads_) t.join();
    throw;
  }
}

AsyncRuntime::~AsyncRuntime() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace korvane
