// A small blocking pool of SQL driver connections, shared by the handles of
// one database. Callers queue in arrival order; at most `max_connections`
// exist at once (idle, lent out or being opened). Its blocking calls run on
// the blocking pool (run_blocking), never on a runtime thread.
//
// Before lending a connection out, the pool looks at every idle one and
// drops each that the server has left (its idle timeout, a restart): what
// the server said on leaving is already there, so the look costs no round
// trip, and no user's statement is the one to find a dead connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/fd.h"
#include "util/result.h"

namespace korvane::db {

struct PoolSettings {
  size_t max_connections = 2;
  std::chrono::seconds acquire_timeout{12};
  std::chrono::seconds max_lifetime{1800};
  std::chrono::seconds idle_timeout{600};
};

inline constexpr const char* kPoolTimedOut = "pool timed out while waiting for an open connection";
inline constexpr const char* kPoolClosed = "attempted to acquire a connection on a closed pool";

template <class Conn>
class SqlPool : public std::enable_shared_from_this<SqlPool<Conn>> {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens one connection by `deadline` (the caller's acquire limit), giving
  // up at once when `stop` (when there is one) is raised: the pool closes.
  // The error is the text for the user.
  using Connect = std::function<Result<std::unique_ptr<Conn>>(const StopSignal* stop, Clock::time_point deadline)>;
  // Whether an idle connection may be lent out again, from what already
  // arrived on it: never waits, and is called under the pool's lock.
  using Healthy = std::function<bool(Conn&)>;
  // Makes a lent-out connection's work end soon, from another thread, without
  // blocking: its user then gives it back. Called under the pool's lock.
  using Interrupt = std::function<void(Conn&)>;

  // A lent-out connection. Dropping it gives the connection back, or closes
  // it while reuse(false) is in force (a connection whose state is unknown
  // must not be lent out again).
  class Lease {
   public:
    Lease(std::shared_ptr<SqlPool> pool, std::unique_ptr<Conn> conn, Clock::time_point created)
        : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_) pool_->give_back(std::move(conn_), created_, keep_);
    }
    Conn& operator*() { return *conn_; }
    Conn* operator->() { return conn_.get(); }
    void reuse(bool keep) { keep_ = keep; }

   private:
    std::shared_ptr<SqlPool> pool_;
    std::unique_ptr<Conn> conn_;
    Clock::time_point created_;
    bool keep_ = true;
  };

  SqlPool(PoolSettings settings, Connect connect, Healthy healthy, Interrupt interrupt = nullptr)
      : settings_(settings),
        connect_(std::move(connect)),
        healthy_(std::move(healthy)),
        interrupt_(std::move(interrupt)) {
    // Without a descriptor to spare, connects go on unstoppable but within
    // their deadline; the driver's own attempt then names the shortage.
    if (auto stop = StopSignal::open()) stop_ = std::move(*stop);
  }

  // Waits in line for a connection, opening one when there is room.
  Result<Lease> acquire() {
    auto deadline = Clock::now() + settings_.acquire_timeout;
    std::unique_lock lock(mutex_);
    uint64_t ticket = next_ticket_++;
    waiting_.push_back(ticket);
    auto leave_line = [&] {
      std::erase(waiting_, ticket);
      changed_.notify_all();
    };
    while (true) {
      bool my_turn = !waiting_.empty() && waiting_.front() == ticket;
      if (closed_) {
        leave_line();
        return Err{std::string(kPoolClosed)};
      }
      if (my_turn && (!idle_.empty() || size_ < settings_.max_connections)) break;
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
        leave_line();
        return Err{std::string(kPoolTimedOut)};
      }
    }
    std::deque<Idle> dead = drop_dead_idle();
    if (!idle_.empty()) {
      Idle entry = std::move(idle_.front());
      idle_.pop_front();
      lent_.push_back(entry.conn.get());
      leave_line();
      lock.unlock();
      dead.clear();
      return Lease(this->shared_from_this(), std::move(entry.conn), entry.created);
    }
    ++size_;
    leave_line();
    lock.unlock();
    dead.clear();
    auto opened = connect_(stop_.get(), deadline);
    std::lock_guard relock(mutex_);
    if (!opened) {
      --size_;
      changed_.notify_all();
      // A connect given up because the pool closed says so, as a later
      // acquire would.
      return Err{closed_ ? std::string(kPoolClosed) : std::move(opened.error())};
    }
    lent_.push_back(opened->get());
    // Lent out while the pool closed: the caller finds it interrupted.
    if (closed_ && interrupt_) interrupt_(**opened);
    return Lease(this->shared_from_this(), std::move(*opened), Clock::now());
  }

  // Fails every waiting caller, ends a connect under way, closes the idle
  // connections, interrupts the lent-out ones when the pool can, and waits
  // until every one has come back (and been closed).
  void close() {
    std::deque<Idle> idle;
    std::unique_lock lock(mutex_);
    closed_ = true;
    if (stop_) stop_->request();
    if (interrupt_)
      for (Conn* conn : lent_) interrupt_(*conn);
    idle.swap(idle_);
    size_ -= idle.size();
    changed_.notify_all();
    lock.unlock();
    idle.clear();
    lock.lock();
    changed_.wait(lock, [&] { return size_ == 0; });
  }

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point created;
    Clock::time_point idle_since;
  };

  // Takes every idle connection that is too old, has been idle too long or
  // that the server has left out of the idle list, for the caller to close
  // outside the lock.
  std::deque<Idle> drop_dead_idle() {
    std::deque<Idle> dead;
    auto now = Clock::now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      bool fresh = now - it->created < settings_.max_lifetime && now - it->idle_since < settings_.idle_timeout;
      if (fresh && healthy_(*it->conn)) {
        ++it;
        continue;
      }
      dead.push_back(std::move(*it));
      it = idle_.erase(it);
      --size_;
    }
    if (!dead.empty()) changed_.notify_all();
    return dead;
  }

  void give_back(std::unique_ptr<Conn> conn, Clock::time_point created, bool keep) {
    std::unique_lock lock(mutex_);
    std::erase(lent_, conn.get());
    if (keep && !closed_) {
      idle_.push_back(Idle{std::move(conn), created, Clock::now()});
    } else {
      lock.unlock();
      conn.reset();
      lock.lock();
      --size_;
    }
    changed_.notify_all();
  }

  PoolSettings settings_;
  Connect connect_;
  Healthy healthy_;
  Interrupt interrupt_;
  std::shared_ptr<StopSignal> stop_;  // raised by close(); set once built
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Idle> idle_;
  std::vector<Conn*> lent_;  // lent out now; owned by their leases
  std::deque<uint64_t> waiting_;
  uint64_t next_ticket_ = 0;
  size_t size_ = 0;
  bool closed_ = false;
};

}  // namespace korvane::db
