// A bounded first-in-first-out queue between threads and coroutines: senders
// wait for room, one receiver waits for an item. Asio's experimental channels
// would do, but in 1.81 closing one strands senders waiting for room and
// discards what is still buffered; both matter here (a closed session's last
// output must stay readable, a blocked writer must learn that the session
// ended).
//
// close() is final: waiting and later sends fail, the receiver's wait
// completes, and items already queued can still be taken.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvane {

template <class T>
class BoundedQueue : public std::enable_shared_from_this<BoundedQueue<T>> {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Queues `item`, waiting while the queue is full. Completes with
  // boost::asio::error::broken_pipe when the queue is (or gets) closed; the
  // item is dropped then.
  template <class Token>
  auto async_send(T item, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto raw_handler, T item) {
          Handler handler = posting(std::move(raw_handler));
          std::unique_lock lock(mutex_);
          if (closed_) {
            lock.unlock();
            complete(std::move(handler), boost::asio::error::broken_pipe);
            return;
          }
          if (items_.size() < capacity_) {
            items_.push_back(std::move(item));
            auto receiver = take_receiver();
            lock.unlock();
            complete(std::move(handler), {});
            if (receiver) complete(std::move(*receiver), {});
            return;
          }
          senders_.push_back({std::move(item), std::move(handler)});
        },
        token, std::move(item));
  }

  // Queues `item` without waiting; false (the item dropped) when the queue
  // is closed or full.
  bool try_send(T item) {
    std::unique_lock lock(mutex_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    auto receiver = take_receiver();
    lock.unlock();
    if (receiver) complete(std::move(*receiver), {});
    return true;
  }

  // Takes the oldest item without waiting. A sender waiting for room gets it.
  std::optional<T> try_receive() {
    std::unique_lock lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    std::optional<Handler> admitted;
    if (!senders_.empty()) {
      items_.push_back(std::move(senders_.front().item));
      admitted.emplace(std::move(senders_.front().handler));
      senders_.pop_front();
    }
    lock.unlock();
    if (admitted) complete(std::move(*admitted), {});
    return item;
  }

  // Takes every item, those of waiting senders included, without waiting,
  // and tells whether the queue was closed at that moment: then nothing can
  // follow what was taken. One step, so a send and close that come between a
  // last take and a look at closed() cannot slip through.
  struct Taken {
    std::deque<T> items;
    bool closed = false;
  };
  Taken take_all() {
    std::unique_lock lock(mutex_);
    Taken taken{std::move(items_), closed_};
    items_.clear();
    std::deque<Sender> senders = std::move(senders_);
    senders_.clear();
    lock.unlock();
    for (auto& s : senders) {
      taken.items.push_back(std::move(s.item));
      complete(std::move(s.handler), {});
    }
    return taken;
  }

  // Completes once an item is queued or the queue is closed (nothing is taken:
  // follow it with try_receive). Supports cancellation, so it can race other
  // operations without losing an item. One waiter at a time.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto raw_handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(raw_handler);
          Handler handler = posting(std::move(raw_handler));
          std::unique_lock lock(mutex_);
          if (closed_ || !items_.empty()) {
            lock.unlock();
            complete(std::move(handler), {});
            return;
          }
          uint64_t wait = ++wait_count_;
          if (slot.is_connected()) {
            // The slot lives as long as the operation that owns it; the
            // queue is kept alive for it, and a stale wait number is ignored.
            slot.assign([self = this->shared_from_this(), wait](boost::asio::cancellation_type) {
              self->cancel_wait(wait);
            });
          }
          receiver_.emplace(std::move(handler));
          receiver_wait_ = wait;
        },
        token);
  }

  void close() {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    std::deque<Sender> senders = std::move(senders_);
    senders_.clear();
    auto receiver = take_receiver();
    lock.unlock();
    for (auto& s : senders) complete(std::move(s.handler), boost::asio::error::broken_pipe);
    if (receiver) complete(std::move(*receiver), {});
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  bool empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }

 private:
  struct Sender {
    T item;
    Handler handler;
  };

  // Wraps a handler so that completing it posts it to its own executor:
  // it never runs inside the caller, who may hold a lock the handler's
  // coroutine wants next.
  template <class H>
  static Handler posting(H handler) {
    static_assert(!std::is_same_v<boost::asio::associated_executor_t<H>, boost::asio::system_executor>,
                  "bind the operation to its executor: asio's system pool is torn down at exit under running "
                  "sessions");
    return Handler([h = std::move(handler)](boost::system::error_code ec) mutable {
      auto executor = boost::asio::get_associated_executor(h);
      boost::asio::post(executor, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    });
  }

  // Called outside the queue's lock.
  static void complete(Handler&& handler, boost::system::error_code ec) { std::move(handler)(ec); }

  std::optional<Handler> take_receiver() {
    std::optional<Handler> r = std::move(receiver_);
    receiver_.reset();
    return r;
  }

  void cancel_wait(uint64_t wait) {
    std::unique_lock lock(mutex_);
    if (!receiver_ || receiver_wait_ != wait) return;
    auto receiver = take_receiver();
    lock.unlock();
    complete(std::move(*receiver), boost::asio::error::operation_aborted);
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<T> items_;
  std::deque<Sender> senders_;
  std::optional<Handler> receiver_;
  uint64_t receiver_wait_ = 0;
  uint64_t wait_count_ = 0;
  bool closed_ = false;
};

}  // namespace korvane
