// Database servers that misbehave (rows without end, statements or commands
// never answered, a server that never speaks), through the exports: every
// call answers in seconds, closing ends what runs, and nothing the
// connection held stays behind.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "db/db_calls.h"
#include "db/pg_wire_fake.h"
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

size_t rows_in(const std::string& rows_json) {
  return static_cast<size_t>(std::count(rows_json.begin(), rows_json.end(), '['));
}

// At the first row past the limit the statement is cancelled and the
// answer comes at once, on both query paths.
TEST(HostilePostgres, RowsWithoutEndStopAtTheLimit) {
  size_t descriptors = open_descriptors();
  {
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
  }
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= descriptors; })) << open_descriptors();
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
    size_t descriptors = open_descriptors();
    {
      PgWireFake fake({.execute = k.execute});
      ASSERT_EQ(db_open("pg-stuck", postgres_at(fake)).kind, 0);
      PendingQuery query("pg-stuck", k.query);
      ASSERT_TRUE(eventually([&] { return fake.executes() == 1; }));
      EXPECT_FALSE(query.answer(300ms)) << k.query;
      auto started = Clock::now();
      EXPECT_EQ(db_close("pg-stuck").kind, 0);
      auto answer = query.answer();
      EXPECT_LT(Clock::now() - started, kPrompt) << k.query;
      ASSERT_TRUE(answer) << k.query;
      EXPECT_EQ(answer->kind, 1) << k.query;
      EXPECT_EQ(answer->payload.s, "the database connection was closed while the query ran");
      EXPECT_TRUE(eventually([&] { return fake.open_sessions() == 0; })) << k.query;
    }
    EXPECT_TRUE(eventually([&] { return open_descriptors() <= descriptors; })) << k.query;
  }
}

}  // namespace
}  // namespace korvane::test
