// The read-only gate's MySQL reader held to MariaDB's own reading: each hard
// text calls a stored function that records its call, under each sql_mode
// that changes how quotes read; wherever the server called it, the reader
// must see the call.
#include <gtest/gtest.h>
#include <mysql.h>

#include <memory>
#include <string>
#include <vector>

#include "db/reader_calls.h"
#include "db/servers.h"
#include "db/sql/mariadb_program.h"

namespace korvane::test {
namespace {

// A session of the server's own client library, whose sql_mode the test
// sets.
class Session {
 public:
  Session() {
    EXPECT_TRUE(mysql_real_connect(conn_.get(), "127.0.0.1", kDbUser, kDbPassword, "app", running->port(),
                                   nullptr, 0))
        << mysql_error(conn_.get());
  }
  // Whether the server ran the statement; its rows are read and dropped.
  bool run(const std::string& sql) {
    bool ran = mysql_real_query(conn_.get(), sql.data(), sql.size()) == 0;
    do {
      if (MYSQL_RES* result = mysql_store_result(conn_.get())) mysql_free_result(result);
    } while (mysql_next_result(conn_.get()) == 0);
    return ran;
  }
  std::string value(const std::string& sql) {
    if (mysql_real_query(conn_.get(), sql.data(), sql.size()) != 0) return mysql_error(conn_.get());
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> result(mysql_store_result(conn_.get()),
                                                                    mysql_free_result);
    MYSQL_ROW row = result ? mysql_fetch_row(result.get()) : nullptr;
    return row && row[0] ? row[0] : "";
  }

 private:
  std::unique_ptr<MYSQL, decltype(&mysql_close)> conn_{mysql_init(nullptr), mysql_close};
};

TEST(MysqlReading, TheReaderSeesEveryCallTheServerMakes) {
  Session session;
  ASSERT_TRUE(session.run("CREATE TABLE kv_calls (x INT)"));
  ASSERT_TRUE(session.run("CREATE FUNCTION kvprobe(x INT) RETURNS INT MODIFIES SQL DATA "
                          "BEGIN INSERT INTO kv_calls VALUES (x); RETURN x; END"));
  const std::string texts[] = {
      "select @kvprobe, kvprobe(1)",
      "select @@version is not null, @`a`, @'b', @\"c\", kvprobe(1)",
      "select 1--1, kvprobe(1)",
      "select 1 ---1+kvprobe(1)",
      "select 1e-1-kvprobe(1), 1e1, .5+kvprobe(1)",
      "select 0x1f+kvprobe(1), 0b1+kvprobe(1)",
      "select `kvprobe`(1)",
      "select app.kvprobe(1), `app`.`kvprobe`(1), app . kvprobe (1)",
      "select kvprobe (1)",
      "select kvprobe\n(1)",
      "select _utf8mb4'x', n'y', x'41', b'1', kvprobe(1)",
      "select 'a' 'b', 'it''s', \"it\"\"s\", kvprobe(1)",
      // with backslash escapes (the default): \' is a quote inside the string
      "select 'a\\'', kvprobe(1)",
      "select '\\\\', kvprobe(1)",
      "select \"a\\\"\", kvprobe(1)",
      // under NO_BACKSLASH_ESCAPES the backslash ends nothing
      "select 'a\\', kvprobe(1), '\\'",
      // under ANSI_QUOTES "…" names the function
      "select \"kvprobe\"(1)",
      "select 1 as \"a\"\"b\", kvprobe(1)",
      "select 1 # x\n, kvprobe(1)",
      "select 1 /*! , kvprobe(1) */",
  };
  const char* modes[] = {"", "NO_BACKSLASH_ESCAPES", "ANSI_QUOTES", "NO_BACKSLASH_ESCAPES,ANSI_QUOTES"};
  for (const auto& text : texts) {
    bool called_once = false;
    for (const char* mode : modes) {
      ASSERT_TRUE(session.run(std::string("SET SESSION sql_mode = '") + mode + "'"));
      ASSERT_TRUE(session.run("DELETE FROM kv_calls"));
      session.run(text);
      bool called = session.value("SELECT count(*) FROM kv_calls") != "0";
      called_once |= called;
      if (called) {
        EXPECT_TRUE(reader_sees_call(db_readonly::DbDialect::MySql, text, "kvprobe"))
            << text << "\nsql_mode " << mode;
      }
    }
    EXPECT_TRUE(called_once) << "the server called nothing in: " << text;
  }
}

}  // namespace
}  // namespace korvane::test
