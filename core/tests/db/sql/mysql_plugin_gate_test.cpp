// What the read-only gate refuses on MariaDB beyond its words, against the
// real server: CONNECT's functions, which read and rewrite files of the
// server also for an account granted only SELECT, in a read-only
// transaction of the server's own client; the server-wide counter of
// UUID_SHORT; and the INFORMATION_SCHEMA tables that reset statistics when
// they are read.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "db/sql/mariadb_program.h"
#include "db_readonly/mysql_functions.h"
#include "support/temp_dir.h"

namespace korvane::test {
namespace {

std::string not_built_in(const std::string& name) {
  return "function `" + name +
         "` is not one of the server's built-in functions, so it may be a plugin's, which can reach files or other "
         "servers — read-only mode calls a stored function only by its database's name (`db." +
         name + "(…)`)";
}

void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Runs `sql` with the server's own client as `user`, inside a read-only
// transaction that is rolled back; its output.
std::string in_read_only_transaction(const std::string& user, const std::string& password, const std::string& sql) {
  auto ran = run_command("mariadb --no-defaults --protocol=tcp -h 127.0.0.1 -P " + std::to_string(running->port()) +
                         " -u " + user + " -p" + shell_quote(password) + " -N app -e " +
                         shell_quote("START TRANSACTION READ ONLY; " + sql + "; ROLLBACK"));
  EXPECT_EQ(ran.status, 0) << ran.output;
  return ran.output;
}

TEST(MysqlGate, ConnectFunctionsReachServerFilesForAReaderAndAreRefused) {
  OpenedConnection admin("my-connect-admin", mariadb_args());
  if (db_query(admin.id, "SELECT 1 FROM information_schema.plugins WHERE plugin_name = 'CONNECT'").rows_json == "[]") {
    ASSERT_EQ(db_query(admin.id, "INSTALL SONAME 'ha_connect'").error, "");
  }
  for (const char* function : {"jsonget_string", "json_object_add", "bsonget_string"}) {
    ASSERT_EQ(db_query(admin.id, std::string("CREATE FUNCTION IF NOT EXISTS ") + function +
                                     " RETURNS STRING SONAME 'ha_connect.so'")
                  .error,
              "")
        << function;
  }
  ASSERT_EQ(db_query(admin.id, "CREATE USER IF NOT EXISTS 'connect_reader'@'%' IDENTIFIED BY 'pw'").error, "");
  ASSERT_EQ(db_query(admin.id, "GRANT SELECT ON app.* TO 'connect_reader'@'%'").error, "");
  auto reader_args = mariadb_args();
  reader_args.user = "connect_reader";
  reader_args.password = "pw";
  OpenedConnection reader("my-connect-reader", reader_args);

  TempDir dir;
  const std::string secret = dir.file("secret.json"), kept = dir.file("kept.json");
  write_text(secret, R"({"secret": "s3cret-value"})");
  const std::string kept_text = R"({"k": 1})";
  write_text(kept, kept_text);
  const std::string read = "select jsonget_string('" + secret + "' as jfile_a, 'secret')";
  const std::string rewrite = "select json_object_add('" + kept + "' jfile_c, 'x' as added)";
  const std::string bson_read = "SELECT BsonGet_String('" + secret + "' AS jfile_b, 'secret')";

  // What the server lets an account that may only read do.
  EXPECT_NE(in_read_only_transaction("connect_reader", "pw", read).find("s3cret-value"), std::string::npos);
  in_read_only_transaction("connect_reader", "pw", rewrite);
  EXPECT_NE(read_text(kept).find("added"), std::string::npos) << read_text(kept);
  write_text(kept, kept_text);

  const std::pair<std::string, std::string> rows[] = {
      {read, not_built_in("jsonget_string")},
      {rewrite, not_built_in("json_object_add")},
      {bson_read, not_built_in("bsonget_string")},
      {"select `jsonget_string`('" + secret + "' as jfile_a, 'secret')", not_built_in("jsonget_string")},
  };
  for (const auto& [query, error] : rows) {
    EXPECT_EQ(db_query_read_only(reader.id, query).error, error) << query;
    EXPECT_EQ(db_query_read_only(admin.id, query).error, error) << query;
  }
  // A name after its database's is a stored function, never a plugin's.
  EXPECT_EQ(db_query_read_only(admin.id, "select app.jsonget_string('" + secret + "', 'secret')").error,
            "FUNCTION app.jsonget_string does not exist");
  EXPECT_EQ(read_text(kept), kept_text);

  // Every loadable function the server has now is refused by its bare name.
  for (const std::string& name : first_cells(admin.id, "SELECT name FROM mysql.func"))
    EXPECT_TRUE(db_readonly::mysql_call_refusal(name, false)) << name;
}

// UUID_SHORT's counter belongs to the server and moves also in a read-only
// transaction that is rolled back; refused, it stays where it was.
TEST(MysqlGate, ServerCounterAndResettingTablesAreRefused) {
  OpenedConnection c("my-counter", mariadb_args());
  auto next = [&] { return std::stoull(first_cells(c.id, "SELECT uuid_short()").at(0)); };
  uint64_t before = next();
  in_read_only_transaction(kDbUser, kDbPassword, "select uuid_short()");
  uint64_t moved = next();
  EXPECT_EQ(moved, before + 2);
  const std::pair<std::string, std::string> rows[] = {
      {"select uuid_short()", "`UUID_SHORT` moves a counter of the whole server — not allowed in read-only mode"},
      {"select mariadb_schema.uuid_short()",
       "`UUID_SHORT` moves a counter of the whole server — not allowed in read-only mode"},
      {"select page_size, compress_ops from information_schema.innodb_cmp_reset",
       "`INNODB_CMP_RESET` resets the server's statistics when it is read — not allowed in read-only mode"},
      {"SELECT * FROM INFORMATION_SCHEMA.INNODB_CMPMEM_RESET",
       "`INNODB_CMPMEM_RESET` resets the server's statistics when it is read — not allowed in read-only mode"},
      {"select * from information_schema.`innodb_cmp_per_index_reset`",
       "`INNODB_CMP_PER_INDEX_RESET` resets the server's statistics when it is read — not allowed in read-only mode"},
      {"select page_size from information_schema.innodb_cmp", ""},
  };
  for (const auto& [query, error] : rows) EXPECT_EQ(db_query_read_only(c.id, query).error, error) << query;
  EXPECT_EQ(next(), moved + 1);
}

}  // namespace
}  // namespace korvane::test
