#include "async/runtime.h"

namespace korvane {

AsyncRuntime::AsyncRuntime(size_t threads)
    : ctx_(static_cast<int>(threads)), work_(boost::asio::make_work_guard(ctx_)) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

AsyncRuntime::~AsyncRuntime() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace korvane
