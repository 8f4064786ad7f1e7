// The read-only gate's SQLite reader held to SQLite's own reading (the
// library's engine, which D1 runs too): each hard text calls a function that
// counts its calls; wherever SQLite called it, the reader must see the call.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <sqlite3.h>

#include "db/reader_calls.h"

namespace korvane::test {
namespace {

TEST(SqliteReading, TheReaderSeesEveryCallSqliteMakes) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  // The unique_ptr closes the database through sqlite3_close on every way out of the test,
  // including a failed ASSERT that returns early.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, sqlite3_close);
  int calls = 0;
  // The lambda captures nothing, so it converts to the plain function pointer that
  // sqlite3_create_function takes; it reaches the counter through the user data pointer instead.
  auto count = [](sqlite3_context* context, int, sqlite3_value**) {
    ++*static_cast<int*>(sqlite3_user_data(context));
    sqlite3_result_int(context, 1);
  };
  // Arity -1 lets kvprobe take any number of arguments, and &calls becomes the user data that each
  // call increments.
  ASSERT_EQ(sqlite3_create_function(db.get(), "kvprobe", -1, SQLITE_UTF8, &calls, count, nullptr, nullptr), SQLITE_OK);
  // The column "a b" gives a text a quoted name with a space to use.
  ASSERT_EQ(sqlite3_exec(db.get(), "CREATE TABLE t (x, \"a b\")", nullptr, nullptr, nullptr), SQLITE_OK);
  // The one row gives kvprobe(x) in WHERE and ORDER BY a row to be called on.
  ASSERT_EQ(sqlite3_exec(db.get(), "INSERT INTO t VALUES (1, 2)", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::string texts[] = {
      "select [kvprobe](1), `kvprobe`(2), \"kvprobe\"(3)",
      "select kvprobe (1), kvprobe\n(2), -kvprobe(3), 1-kvprobe(4)",
      "select 'it''s', x'00', X'AB', kvprobe(1)",
      "select 1 as [it's], kvprobe(1), 2 as [a\\]",
      "select \"a b\", `x`, [x], kvprobe(x) from t",
      "select :a, @b, $c, #d, ?1, ?, kvprobe(1)",
      "select $c::d, $e(f), kvprobe(1)",
      "select 1e5, .5, 0x1f, 1.5e-3, kvprobe(1)",
      "select 1 as a$b, kvprobe(1)",
      "select x from t where kvprobe(x) order by kvprobe(x)",
      "select 1|kvprobe(1), 1||kvprobe(2), 1!=kvprobe(3), 1==kvprobe(4), ~kvprobe(5)",
      "select 1 -- x\n, kvprobe(1)",
      "select 1 /* x */, kvprobe(1)",
  };
  for (const auto& text : texts) {
    // Reset for each text, so calls counted for one text never carry into the next.
    calls = 0;
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), text.c_str(), -1, &statement, nullptr), SQLITE_OK)
        << text << ": " << sqlite3_errmsg(db.get());
    // Stepping to the end runs every row, and the calls happen as the rows are produced.
    while (sqlite3_step(statement) == SQLITE_ROW) {
    }
    sqlite3_finalize(statement);
    // This guards the test itself: if SQLite never called kvprobe for a text, the reader seeing a
    // call there would prove nothing.
    EXPECT_GT(calls, 0) << "SQLite called nothing in: " << text;
    for (auto dialect : {db_readonly::DbDialect::Sqlite, db_readonly::DbDialect::D1})
      EXPECT_TRUE(reader_sees_call(dialect, text, "kvprobe")) << text;
  }
}

}  // namespace
}  // namespace korvane::test
