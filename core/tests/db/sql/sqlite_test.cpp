// SQLite files, through the exports; the read-only connection directly.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sqlite3.h>

#include "db/catalog.h"
#include "db/db_calls.h"
#include "db/sql/sqlite.h"
#include "support/host_locale.h"
#include "support/temp_dir.h"

namespace korvane::test {
namespace {

// An empty file is an empty SQLite database.
std::string new_database(const TempDir& dir, const std::string& name) {
  std::string path = dir.file(name);
  // The temporary ofstream creates the file empty and closes it at the end of the statement;
  // db_open needs the file to exist, as MissingFileIsNotCreated shows.
  std::ofstream{path};
  return path;
}

// Only engine and database are set, and every other OpenArgs field keeps its default.
OpenArgs args(const std::string& path) {
  OpenArgs a;
  a.engine = "sqlite";
  a.database = path;
  return a;
}

TEST(Sqlite, ValuesStatementsAndCounts) {
  TempDir dir;
  // Kind 0 is the success reply that every step here waits for.
  ASSERT_EQ(db_open("lite", args(new_database(dir, "shop.db"))).kind, 0);
  ASSERT_EQ(db_query("lite", "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, flag BOOLEAN, n)").error, "");
  // Two statements run in one text, and rows_affected adds them up: 2 + 3 = 5, not only the last
  // statement's 3.
  auto two = db_query("lite", "INSERT INTO t (i) VALUES (1), (2); INSERT INTO t (i) VALUES (3), (4), (5)");
  ASSERT_EQ(two.kind, 0) << two.error;
  EXPECT_EQ(two.rows_affected, 5);
  // After the DELETE the table holds exactly one row, which the count at the end relies on.
  ASSERT_EQ(db_query("lite", "DELETE FROM t; INSERT INTO t VALUES (7, 1.5, 'x', x'0102ff', 1, NULL)").kind, 0);
  auto r = db_query("lite", "SELECT i, r, s, b, flag, n, 2.0 * 3, 'lit' FROM t");
  ASSERT_EQ(r.kind, 0) << r.error;
  // A column with a declared type reports that type. The expressions and the untyped n report the
  // type of their value, so n holding NULL shows as NULL and 2.0 * 3 as REAL.
  EXPECT_EQ(r.column_types,
            (std::vector<std::string>{"INTEGER", "REAL", "TEXT", "BLOB", "BOOLEAN", "NULL", "REAL", "TEXT"}));
  // Each non-null value arrives as a JSON string: the BLOB as 0x and its hex bytes, and the REAL
  // 6.0 as "6".
  EXPECT_EQ(r.rows_json, R"([["7","1.5","x","0x0102ff","1",null,"6","lit"]])");
  // TEXT that is not UTF-8 shows as its bytes.
  EXPECT_EQ(db_query("lite", "SELECT cast(x'ff' as text), cast(x'c3a9' as text)").rows_json, R"([["0xff","é"]])");
  // The error is SQLite's own message, passed through as it is.
  EXPECT_EQ(db_query("lite", "SELEC 1").error, "near \"SELEC\": syntax error");
  // SQLite would run the statement cut short at the NUL.
  EXPECT_EQ(db_query("lite", std::string("DELETE FROM t\0 WHERE i = 8", 27)).error,
            "the query holds a NUL byte at byte 13, where the server would end it; nothing was run");
  // One row is left, so the DELETE that was cut short never ran; it would have emptied the table.
  EXPECT_EQ(db_query("lite", "SELECT count(*) FROM t").rows_json, R"([["1"]])");
  db_close("lite");
}

// Declared types are read the same in the user's locale (in Turkish, 'I'
// does not lower to 'i'), and numbers keep their decimal point.
TEST(Sqlite, TypeNamesAndNumbersIgnoreTheHostLocale) {
  TempDir dir;
  ASSERT_EQ(db_open("lite-locale", args(new_database(dir, "locale.db"))).kind, 0);
  // The declared names mix case and include a length, as in VARCHAR(9), so the test sees how each
  // one maps.
  ASSERT_EQ(db_query("lite-locale", "CREATE TABLE t (a INTEGER, b INT, c DATETIME, d TIME, e Bigint, f FLOAT, "
                                    "g VARCHAR(9), h TIMESTAMP, i BOOLEAN)")
                .error,
            "");
  ASSERT_EQ(db_query("lite-locale", "INSERT INTO t VALUES (1, 2, 'x', 'y', 3, 1.5, 'z', 't', 1)").error, "");
  // Each host locale is set in turn, and the same query must give the same result under all of
  // them.
  for (const char* name : kHostLocales) {
    HostLocale locale(name);
    ASSERT_TRUE(locale.set());
    auto r = db_query("lite-locale", "SELECT *, -0.25 FROM t");
    ASSERT_EQ(r.error, "") << name;
    // INT and Bigint read as INTEGER, TIMESTAMP as DATETIME, VARCHAR(9) as TEXT and FLOAT as REAL,
    // while the literal -0.25 reports REAL.
    EXPECT_EQ(r.column_types, (std::vector<std::string>{"INTEGER", "INTEGER", "DATETIME", "TIME", "INTEGER", "REAL",
                                                        "TEXT", "DATETIME", "BOOLEAN", "REAL"}))
        << name;
    // -0.25 and 1.5 must keep a decimal point under every locale that is set.
    EXPECT_EQ(r.rows_json, R"([["1","2","x","y","3","1.5","z","t","1","-0.25"]])") << name;
  }
  db_close("lite-locale");
}

TEST(Sqlite, CutResultStillRunsTheStatementsAfterIt) {
  TempDir dir;
  ASSERT_EQ(db_open("lite-cut", args(new_database(dir, "cut.db"))).kind, 0);
  ASSERT_EQ(db_query("lite-cut", "CREATE TABLE t (n); INSERT INTO t VALUES (1), (2), (3)").kind, 0);
  // The last argument caps the result at one row. The SELECT yields three rows, so two are dropped
  // and truncated is set.
  auto r = db_query("lite-cut", "SELECT n FROM t; INSERT INTO t VALUES (4)", 1);
  ASSERT_EQ(r.kind, 0) << r.error;
  EXPECT_EQ(r.rows_json, R"([["1"]])");
  EXPECT_TRUE(r.truncated);
  // rows_affected counts the INSERT that ran after the capped result.
  EXPECT_EQ(r.rows_affected, 1);
  // Four rows prove that the INSERT after the capped SELECT still ran.
  EXPECT_EQ(db_query("lite-cut", "SELECT count(*) FROM t").rows_json, R"([["4"]])");
  db_close("lite-cut");
}

TEST(Sqlite, MissingFileIsNotCreated) {
  TempDir dir;
  std::string missing = dir.file("missing.db");
  // The open fails with SQLite's message instead of creating an empty database at that path.
  EXPECT_EQ(db_open("lite-missing", args(missing)).payload.s, "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(Sqlite, ReadOnlyRunsOnAQueryOnlyConnection) {
  TempDir dir;
  std::string path = new_database(dir, "ro.db");
  ASSERT_EQ(db_open("lite-ro", args(path)).kind, 0);
  ASSERT_EQ(db_query("lite-ro", "CREATE TABLE t (n); INSERT INTO t VALUES (1)").kind, 0);
  EXPECT_EQ(db_query_read_only("lite-ro", "select n from t").rows_json, R"([["1"]])");
  EXPECT_EQ(db_query_read_only("lite-ro", "pragma table_info(t)").kind, 0);
  // The text gate refuses the INSERT before it reaches the database.
  EXPECT_EQ(db_query_read_only("lite-ro", "insert into t values (2)").error,
            "read-only mode runs only SELECT/WITH/EXPLAIN/VALUES statements");
  // Whatever got past the text gate could still not write.
  db::ResultTable table(10);
  // Called directly with the path, the INSERT gets past the text gate and meets the read-only
  // connection, which SQLite refuses to write through.
  auto written = db::sqlite::run_query_read_only(path, "INSERT INTO t VALUES (3)", table);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "attempt to write a readonly database");
  // Still one row, so neither refused INSERT wrote anything.
  EXPECT_EQ(db_query("lite-ro", "SELECT count(*) FROM t").rows_json, R"([["1"]])");
  db_close("lite-ro");
}

using Lines = std::vector<std::string>;

TEST(Sqlite, Listings) {
  TempDir dir;
  ASSERT_EQ(db_open("lite-list", args(new_database(dir, "shop.db"))).kind, 0);
  // The quoted name "a""b" is the table a"b, with a double quote inside its name.
  ASSERT_EQ(db_query("lite-list",
                     "CREATE TABLE parent (id INTEGER PRIMARY KEY); CREATE TABLE gone (x); "
                     "CREATE TABLE \"a\"\"b\" (k INT NOT NULL, v, note TEXT DEFAULT 'n', parent_id REFERENCES parent(id), "
                     "PRIMARY KEY (k, v)); CREATE UNIQUE INDEX ab_note ON \"a\"\"b\" (note, k); "
                     "CREATE VIEW v AS SELECT 1; CREATE VIEW broken AS SELECT * FROM gone; DROP TABLE gone; "
                     "INSERT INTO \"a\"\"b\" VALUES (1, 1, 'a', NULL), (1, 2, 'b', NULL)")
                .error,
            "");
  // The database listing gives the file's base name.
  EXPECT_EQ(db_databases("lite-list").items, Lines{"shop.db"});
  // The view over a dropped table cannot be counted; the listing goes on.
  EXPECT_EQ(db_tables("lite-list").items,
            (Lines{"|a\"b|table|2", "|broken|view|-1", "|parent|table|0", "|v|view|1"}));
  // Each item reads name|type|null or not null|pk or empty|default or -. The untyped v shows an
  // empty type, and both columns of the composite key are marked pk.
  EXPECT_EQ(db_columns("lite-list", "", "", "a\"b").items,
            (Lines{"k|INT|not null|pk|-", "v||null|pk|-", "note|TEXT|null||'n'", "parent_id||null||-"}));
  // Besides the declared index, the indexes include sqlite_autoindex_a"b_1, which SQLite made for
  // the composite PRIMARY KEY. Grants stay an empty list.
  auto overview = db_table_overview("lite-list", "", "", "a\"b");
  EXPECT_EQ(overview.payload.s,
            R"({"columns":[{"name":"k","type":"INT","nullable":false,"pk":true,"default":null},)"
            R"({"name":"v","type":"","nullable":true,"pk":true,"default":null},)"
            R"({"name":"note","type":"TEXT","nullable":true,"pk":false,"default":"'n'"},)"
            R"({"name":"parent_id","type":"","nullable":true,"pk":false,"default":null}],)"
            R"("indexes":[{"name":"ab_note","unique":true,"columns":["note","k"]},)"
            R"({"name":"sqlite_autoindex_a\"b_1","unique":true,"columns":["k","v"]}],)"
            R"("foreign_keys":[{"column":"parent_id","ref_table":"parent","ref_column":"id"}],"grants":[]})");
  db_close("lite-list");
}

// A file written by another program may hold names and texts in Latin-1:
// every reply still arrives, each such byte shown as U+FFFD.
TEST(Sqlite, CatalogueAndErrorTextsThatAreNotUtf8) {
  TempDir dir;
  std::string path = new_database(dir, "latin1.db");
  {
    sqlite3* db = nullptr;
    // The file is written through SQLite directly, so the \xe9 bytes enter names, the type and
    // values unchanged.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE t (\"n\xe9\" \"typ\xe9\" UNIQUE DEFAULT 'd\xe9" "f');"
                           "CREATE TABLE \"tab\xe9\" (x);"
                           "INSERT INTO t VALUES ('caf\xe9')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  ASSERT_EQ(db_open("lite-latin1", args(path)).kind, 0);
  const std::string fffd = "\xEF\xBF\xBD";
  auto r = db_query("lite-latin1", "SELECT * FROM t");
  ASSERT_EQ(r.kind, 0) << r.error;
  // The column name's lone Latin-1 byte becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(r.columns, Lines{"n" + fffd});
  EXPECT_EQ(r.rows_json, R"([["0x636166e9"]])");  // a value keeps its bytes
  EXPECT_EQ(db_tables("lite-latin1").items, (Lines{"|t|table|1", "|tab" + fffd + "|table|0"}));
  // The column's name, declared type and default each get the replacement character.
  EXPECT_EQ(db_columns("lite-latin1", "", "", "t").items, Lines{"n" + fffd + "|typ" + fffd + "|null||'d" + fffd + "f'"});
  auto overview = db_table_overview("lite-latin1", "", "", "t");
  EXPECT_EQ(overview.kind, 0) << overview.payload.s;
  EXPECT_NE(overview.payload.s.find("\"name\":\"n" + fffd + "\""), std::string::npos) << overview.payload.s;
  // Inserting the row again breaks UNIQUE on n, and SQLite's error, which names the column,
  // arrives with the same replacement.
  EXPECT_EQ(db_query("lite-latin1", "INSERT INTO t SELECT * FROM t").error,
            "UNIQUE constraint failed: t.n" + fffd);
  db_close("lite-latin1");
}

TEST(Sqlite, DatabaseNameOfAPath) {
  // A trailing slash or "." is dropped. A path that ends in ".." or has no name falls back to
  // main. A relative name stays as it is, and an invalid UTF-8 byte becomes U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/data/shop.db", "shop.db"}, {"/data/dir/", "dir"}, {"/data/./x.db/.", "x.db"}, {"/data/..", "main"},
      {"/", "main"},               {"", "main"},          {"rel.db", "rel.db"},      {"/d/\xff.db", "\xEF\xBF\xBD.db"}};
  for (const auto& [path, name] : cases) EXPECT_EQ(db::sqlite_database_name(path), name) << path;
}

}  // namespace
}  // namespace korvane::test
