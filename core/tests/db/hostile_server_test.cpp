// Database servers that misbehave (rows without end, statements or
// commands never answered, a server that never speaks), through the
// exports: every call answers in seconds, closing ends what runs, and
// nothing the connection held stays behind.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/db_calls.h"
#include "db/sql/pg_wire_fake.h"
#include "support/loopback.h"
#include "support/own_process.h"

namespace korvane::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// "Answers in seconds, not never": generous for a loaded machine.
constexpr auto kPrompt = 20s;

template <class Done>
bool eventually(Done done, std::chrono::seconds limit = 20s) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms))
    if (done()) return true;
  return done();
}

// A query sent as the GUI sends it, answered later on its own port.
struct PendingQuery {
  PendingQuery(const std::string& id, const std::string& query, bool read_only = false) {
    if (read_only)
      wire_korvane_api_db_query_read_only(port, wire_text(id), wire_text(query), 1000, wire_text(""));
    else
      wire_korvane_api_db_query(port, wire_text(id), wire_text(query), 1000, wire_text(""));
  }
  ~PendingQuery() { FakeGui::instance().close_port(port); }
  std::optional<Reply> answer(std::chrono::milliseconds wait = kPrompt) {
    return FakeGui::instance().next_reply(port, wait);
  }
  DartPort port = FakeGui::instance().open_port();
};

OpenArgs postgres_at(const PgWireFake& fake) {
  OpenArgs a;
  a.engine = "postgres";
  a.port = fake.port();
  a.database = "app";
  a.user = "anyone";
  return a;
}

// Opens `id` at `at`, served by `fake`, and sends `query`, which the fake
// never answers; then closes the connection. The close comes promptly, the
// query answers `why`, and the fake is left with no connection.
template <class Fake>
void close_ends_unanswered(const Fake& fake, const OpenArgs& at, const std::string& id, const std::string& query,
                           const std::string& why) {
  ASSERT_EQ(db_open(id, at).kind, 0);
  PendingQuery pending(id, query);
  ASSERT_TRUE(eventually([&] { return fake.unanswered() == 1; }));
  EXPECT_FALSE(pending.answer(300ms));
  auto started = Clock::now();
  EXPECT_EQ(db_close(id).kind, 0);
  auto answer = pending.answer();
  EXPECT_LT(Clock::now() - started, kPrompt);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, 1);
  EXPECT_EQ(answer->payload.s, why);
  EXPECT_TRUE(eventually([&] { return fake.open_connections() == 0; }));
}

size_t rows_in(const std::string& rows_json) {
  return static_cast<size_t>(std::count(rows_json.begin(), rows_json.end(), '['));
}

// At the first row past the limit the statement is cancelled and the
// answer comes at once, on both query paths.
TEST(HostilePostgres, RowsWithoutEndStopAtTheLimit) {
  leaves_nothing_behind([] {
    PgWireFake fake({.execute = PgWireFake::Execute::EndlessRows});
    ASSERT_EQ(db_open("pg-endless", postgres_at(fake)).kind, 0);
    for (bool read_only : {false, true}) {
      auto started = Clock::now();
      auto r = db_query("pg-endless", "SELECT x FROM endless", 1000, "", read_only);
      EXPECT_LT(Clock::now() - started, kPrompt) << read_only;
      ASSERT_EQ(r.kind, 0) << r.error;
      EXPECT_TRUE(r.truncated);
      EXPECT_EQ(r.columns, std::vector<std::string>{"x"});
      EXPECT_EQ(rows_in(r.rows_json), 1001u) << read_only;  // the outer bracket and 1000 rows
    }
    EXPECT_EQ(fake.cancels(), 2u);
    // The connection came back whole: the next statement runs on it.
    EXPECT_EQ(fake.open_sessions(), 1u);
    EXPECT_EQ(db_close("pg-endless").kind, 0);
    EXPECT_TRUE(eventually([&] { return fake.open_sessions() == 0; }));
  });
}

// A server that goes on sending after the cancel loses the connection after
// a few seconds; the rows kept are the answer.
TEST(HostilePostgres, ServerIgnoringTheCancelLosesTheConnection) {
  PgWireFake fake({.execute = PgWireFake::Execute::EndlessRows, .honour_cancel = false});
  ASSERT_EQ(db_open("pg-deaf", postgres_at(fake)).kind, 0);
  auto started = Clock::now();
  auto r = db_query("pg-deaf", "SELECT x FROM endless", 10);
  EXPECT_LT(Clock::now() - started, kPrompt);
  ASSERT_EQ(r.kind, 0) << r.error;
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(rows_in(r.rows_json), 11u);
  EXPECT_TRUE(eventually([&] { return fake.open_sessions() == 0; }));
  db_close("pg-deaf");
}

// A statement that may write is read to its end, so that it completes; one
// whose end never comes is ended by closing the connection.
TEST(HostilePostgres, CloseEndsAStatementThatNeverEnds) {
  struct Case {
    PgWireFake::Execute execute;
    std::string query;
  };
  const std::vector<Case> cases{{PgWireFake::Execute::NoAnswer, "SELECT x FROM silence"},
                                {PgWireFake::Execute::EndlessRows, "INSERT INTO t SELECT 1 RETURNING x"}};
  for (const auto& k : cases) {
    leaves_nothing_behind([&] {
      PgWireFake fake({.execute = k.execute});
      ASSERT_EQ(db_open("pg-stuck", postgres_at(fake)).kind, 0);
      PendingQuery query("pg-stuck", k.query);
      // A listing runs on the pool's second connection, and ends the same way.
      DartPort listing = FakeGui::instance().open_port();
      wire_korvane_api_db_tables(listing, wire_text("pg-stuck"), wire_text(""));
      ASSERT_TRUE(eventually([&] { return fake.executes() == 2; }));
      EXPECT_FALSE(query.answer(300ms)) << k.query;
      auto started = Clock::now();
      EXPECT_EQ(db_close("pg-stuck").kind, 0);
      auto answer = query.answer();
      auto listed = FakeGui::instance().next_reply(listing, kPrompt);
      FakeGui::instance().close_port(listing);
      EXPECT_LT(Clock::now() - started, kPrompt) << k.query;
      ASSERT_TRUE(answer && listed) << k.query;
      EXPECT_EQ(answer->kind, 1) << k.query;
      EXPECT_EQ(answer->payload.s, "the database connection was closed while the query ran");
      EXPECT_EQ(listed->kind, 1) << k.query;
      EXPECT_EQ(listed->payload.s, "the database connection was closed while the query ran");
      EXPECT_TRUE(eventually([&] { return fake.open_sessions() == 0; })) << k.query;
    });
  }
}

// A huge text cell is cut to what a cell shows, and the connection that
// read it, whose input buffer grew to the row's size, is closed rather than
// kept in the pool.
TEST(HostilePostgres, HugeFieldIsCutAndItsConnectionNotKept) {
  PgWireFake fake({.execute = PgWireFake::Execute::HugeField, .field_bytes = 80u << 20});
  ASSERT_EQ(db_open("pg-huge", postgres_at(fake)).kind, 0);
  auto r = db_query("pg-huge", "SELECT x", 100);
  ASSERT_EQ(r.kind, 0) << r.error;
  EXPECT_EQ(r.rows_json, "[[\"" + std::string(4096, 'x') + "…\"]]");
  EXPECT_TRUE(eventually([&] { return fake.open_sessions() == 0; }));
  db_close("pg-huge");
}

// Accepts connections on a loopback port and serves each on a thread of
// its own, until the client leaves or the server ends.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    listener_ = listen_loopback(port_, 16);
    acceptor_ = std::thread([this] {
      while (true) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        accepted_.push_back(fd);
        threads_.emplace_back([this, fd] {
          ++open_;
          serve_(fd);
          --open_;
          std::lock_guard done(mutex_);
          std::erase(accepted_, fd);
          ::close(fd);
        });
      }
    });
  }
  ~LoopbackServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : accepted_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : threads_) thread.join();
    ::close(listener_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  uint16_t port() const { return port_; }
  size_t open_connections() const { return open_; }

 private:
  std::function<void(int fd)> serve_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<size_t> open_{0};
  std::mutex mutex_;
  std::vector<int> accepted_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// A Redis server that answers only the commands named: the sign-in, the
// database count and SELECT as a real one would, and nothing else ever.
class RespFake {
 public:
  explicit RespFake(std::set<std::string> answered) : answered_(std::move(answered)) {}
  uint16_t port() const { return server_.port(); }
  size_t open_connections() const { return server_.open_connections(); }
  size_t unanswered() const { return unanswered_; }

 private:
  void serve(int fd) {
    std::string in;
    auto line = [&]() -> std::optional<std::string> {
      while (in.find("\r\n") == std::string::npos) {
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return std::nullopt;
        in.append(chunk, static_cast<size_t>(n));
      }
      size_t end = in.find("\r\n");
      std::string text = in.substr(0, end);
      in.erase(0, end + 2);
      return text;
    };
    while (auto count = line()) {
      std::vector<std::string> words;
      for (int i = 0; i < std::stoi(count->substr(1)); ++i) {
        if (!line()) return;  // the length line; words here are short
        auto word = line();
        if (!word) return;
        words.push_back(*word);
      }
      std::string name = words.empty() ? "" : words[0];
      if (!answered_.contains(name)) {
        ++unanswered_;
        continue;
      }
      std::string reply = name == "CONFIG" ? "*2\r\n$9\r\ndatabases\r\n$2\r\n16\r\n" : "+OK\r\n";
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) <= 0) return;
    }
  }

  std::set<std::string> answered_;
  std::atomic<size_t> unanswered_{0};
  LoopbackServer server_{[this](int fd) { serve(fd); }};  // last: its threads use the members above
};

OpenArgs redis_at(const RespFake& fake, const std::string& password = "") {
  OpenArgs a;
  a.engine = "redis";
  a.port = fake.port();
  a.password = password;
  return a;
}

// A server that takes the connection and never answers fails the open, or
// the command's SELECT, after a time limit, saying what did not answer.
// The three wait side by side.
TEST(HostileRedis, StepsNeverAnsweredFailInSeconds) {
  RespFake silent({}), no_select({"CONFIG"});
  auto& gui = FakeGui::instance();
  DartPort sign_in = gui.open_port(), probe = gui.open_port();
  auto started = Clock::now();
  auto with_password = redis_at(silent, "pw"), without = redis_at(silent);
  wire_korvane_api_db_open(sign_in, wire_text("redis-sign-in"), wire_text("redis"), wire_text("127.0.0.1"),
                           with_password.port, wire_text(""), wire_text(""), wire_text("pw"), wire_text("disable"));
  wire_korvane_api_db_open(probe, wire_text("redis-probe"), wire_text("redis"), wire_text("127.0.0.1"), without.port,
                           wire_text(""), wire_text(""), wire_text(""), wire_text("disable"));
  // Database 0 is what a fresh connection is on, so only another one is
  // chosen with SELECT.
  auto other_database = redis_at(no_select);
  other_database.database = "db1";
  ASSERT_EQ(db_open("redis-no-select", other_database).kind, 0);
  PendingQuery query("redis-no-select", "GET k");
  auto signed_in = gui.next_reply(sign_in, 60s), probed = gui.next_reply(probe, 60s);
  auto answered = query.answer(60s);
  EXPECT_LT(Clock::now() - started, 40s);
  ASSERT_TRUE(signed_in && probed && answered);
  EXPECT_EQ(signed_in->payload.s, "the Redis server did not answer the sign-in within 12 seconds");
  EXPECT_EQ(probed->payload.s, "the Redis server did not answer CONFIG GET databases within 12 seconds");
  EXPECT_EQ(answered->payload.s, "the Redis server did not answer SELECT within 12 seconds");
  EXPECT_TRUE(eventually([&] { return silent.open_connections() == 0 && no_select.open_connections() == 0; }));
  db_close("redis-no-select");
  gui.close_port(sign_in);
  gui.close_port(probe);
}

// A command the server never answers ends when the GUI closes the
// connection, and takes its connection with it.
TEST(HostileRedis, CloseEndsACommandNeverAnswered) {
  leaves_nothing_behind([] {
    RespFake deaf({"CONFIG", "SELECT"});
    close_ends_unanswered(deaf, redis_at(deaf), "redis-deaf", "GET k",
                          "the Redis connection was closed while the command ran");
  });
}

// A MySQL server, from the client/server protocol's public description
// (protocol 41, mysql_native_password), that signs anyone in and answers
// the session set-up the client sends; every other command waits for ever.
class MysqlFake {
 public:
  static constexpr uint8_t kComQuit = 0x01, kComQuery = 0x03;

  uint16_t port() const { return server_.port(); }
  size_t open_connections() const { return server_.open_connections(); }
  size_t unanswered() const { return unanswered_; }
  // The command byte of the first command left unanswered.
  uint8_t first_unanswered() const { return first_unanswered_; }

 private:

  struct Packet {
    uint8_t sequence;
    std::string body;
  };

  static bool receive(int fd, char* into, size_t size) {
    for (size_t done = 0; done < size;) {
      ssize_t n = ::recv(fd, into + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  static std::optional<Packet> read_packet(int fd) {
    unsigned char header[4];
    if (!receive(fd, reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
    Packet packet{header[3], std::string(header[0] | header[1] << 8 | header[2] << 16, '\0')};
    if (!receive(fd, packet.body.data(), packet.body.size())) return std::nullopt;
    return packet;
  }
  static bool send_packet(int fd, uint8_t sequence, const std::string& body) {
    std::string packet{static_cast<char>(body.size()), static_cast<char>(body.size() >> 8),
                       static_cast<char>(body.size() >> 16), static_cast<char>(sequence)};
    packet += body;
    return ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
  }

  void serve(int fd) {
    using namespace std::string_literals;
    // Protocol 10; capabilities: long password, database at connect, 4.1
    // protocol, transactions, secure connection (low half), multiple
    // statements and results, plugin authentication (high half).
    const std::string greeting = "\x0a"s + "10.11.0-fake" + '\0' + "\x01\0\0\0"s + "abcdefgh" + '\0' +
                                 "\x09\xa2"s + '\x2d' + "\x02\0"s + "\x0b\0"s + '\x15' + std::string(10, '\0') +
                                 "ijklmnopqrst" + '\0' + "mysql_native_password" + '\0';
    const std::string ok = "\0\0\0\x02\0\0\0"s;
    if (!send_packet(fd, 0, greeting) || !read_packet(fd) || !send_packet(fd, 2, ok)) return;
    while (auto command = read_packet(fd)) {
      if (command->body.empty() || command->body[0] == kComQuit) return;
      bool set_up = command->body[0] == kComQuery && command->body.substr(1).starts_with("SET ");
      if (!set_up) {
        uint8_t none = 0;
        first_unanswered_.compare_exchange_strong(none, static_cast<uint8_t>(command->body[0]));
        ++unanswered_;
        continue;
      }
      if (!send_packet(fd, static_cast<uint8_t>(command->sequence + 1), ok)) return;
    }
  }

  std::atomic<size_t> unanswered_{0};
  std::atomic<uint8_t> first_unanswered_{0};
  LoopbackServer server_{[this](int fd) { serve(fd); }};  // last: its threads use the members above
};

OpenArgs mysql_at(const MysqlFake& fake) {
  OpenArgs a;
  a.engine = "mysql";
  a.port = fake.port();
  a.database = "app";
  a.user = "anyone";
  return a;
}

// A statement and a listing the server never answers, each on a connection
// of the pool, end when the connection is closed, and take their
// connections with them.
TEST(HostileMysql, CloseEndsAStatementAndAListingNeverAnswered) {
  leaves_nothing_behind([] {
    MysqlFake fake;
    ASSERT_EQ(db_open("my-stuck", mysql_at(fake)).kind, 0);
    PendingQuery query("my-stuck", "SELECT 1");
    DartPort listing = FakeGui::instance().open_port();
    wire_korvane_api_db_tables(listing, wire_text("my-stuck"), wire_text(""));
    ASSERT_TRUE(eventually([&] { return fake.unanswered() == 2; }));
    EXPECT_FALSE(query.answer(300ms));
    auto started = Clock::now();
    EXPECT_EQ(db_close("my-stuck").kind, 0);
    auto answer = query.answer();
    auto listed = FakeGui::instance().next_reply(listing, kPrompt);
    FakeGui::instance().close_port(listing);
    EXPECT_LT(Clock::now() - started, kPrompt);
    ASSERT_TRUE(answer && listed);
    EXPECT_EQ(answer->kind, 1);
    EXPECT_EQ(answer->payload.s, "the database connection was closed while the query ran");
    EXPECT_EQ(listed->kind, 1);
    EXPECT_EQ(listed->payload.s, "the database connection was closed while the query ran");
    EXPECT_TRUE(eventually([&] { return fake.open_connections() == 0; }));
  });
}

// An idle connection is lent out again without a round trip of its own:
// the statement is the first thing the server hears after the set-up.
TEST(HostileMysql, IdleConnectionIsLentWithoutARoundTrip) {
  MysqlFake fake;
  close_ends_unanswered(fake, mysql_at(fake), "my-idle", "SELECT 1",
                        "the database connection was closed while the query ran");
  EXPECT_EQ(fake.first_unanswered(), MysqlFake::kComQuery);
}

}  // namespace
}  // namespace korvane::test
