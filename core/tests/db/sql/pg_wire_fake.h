// A PostgreSQL server that misbehaves on purpose, written from the
// frontend/backend protocol's public description (version 3): it signs every
// client in without a password, answers the extended-query messages, and
// answers each Execute as its behaviour says: rows without end, no answer at
// all, or one row holding one huge text field. Cancel requests are taken on
// connections of their own, as the real server takes them, and closed at
// once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvane::test {

class PgWireFake {
 public:
  enum class Execute {
    EndlessRows,  // one-column text rows until the statement is cancelled (with
                  // honour_cancel, some 9,000 of them, then none until it is)
    NoAnswer,     // nothing at all, for ever
    HugeField,    // one row of one text field of `field_bytes`, then done
  };
  struct Behaviour {
    Execute execute = Execute::EndlessRows;
    bool honour_cancel = true;  // endless rows end with the cancel error
    size_t field_bytes = 0;
  };

  explicit PgWireFake(Behaviour behaviour);
  ~PgWireFake();
  PgWireFake(const PgWireFake&) = delete;
  PgWireFake& operator=(const PgWireFake&) = delete;

  uint16_t port() const { return port_; }
  // Client connections open now (cancel requests not counted).
  size_t open_sessions() const { return open_sessions_; }
  // Execute messages received, and cancel requests that named a session.
  size_t executes() const { return executes_; }
  size_t cancels() const { return cancels_; }

 private:
  struct Session;
  void accept_loop();
  void serve(int fd);
  void take_cancel(int fd);

  Behaviour behaviour_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> open_sessions_{0}, executes_{0}, cancels_{0};
  std::mutex mutex_;
  std::vector<int> accepted_;  // open client sockets, for the shutdown
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace korvane::test
