// The read-only gates: what passes and the exact refusal for what does not.
#include <gtest/gtest.h>

#include "db/search_command.h"
#include "db_readonly/guard.h"

namespace korvane::db_readonly {
namespace {

using D = DbDialect;

struct Case {
  D dialect;
  std::string query;
  std::string refusal;  // empty: passes
};

const std::string kOne = "one statement per query in read-only mode (a ';' in the middle is not allowed)";
const std::string kComments = "comments are not allowed in read-only queries";
const std::string kControl = "the query holds control characters";
const std::string kPragma = "only pragmas that report something are allowed in read-only mode";
const std::string kUnicodeEscapes =
    "Unicode-escaped names and strings (U&\"…\", U&'…') are not allowed in read-only mode";
std::string denied(const std::string& word) { return "`" + word + "` is not allowed in read-only mode"; }

TEST(ReadOnlySqlGate, Cases) {
  const std::vector<Case> cases{
      // trailing semicolons and blanks go; a second statement does not pass
      {D::Postgres, "select 1;;  ;", ""},
      {D::Mssql, "select 1;;  ;", ""},
      {D::Cassandra, "select 1;", ""},
      {D::Postgres, "select 1; select 2", kOne},
      {D::Postgres, "select ';'", kOne},
      {D::Postgres, "   ", "empty query"},
      {D::Sqlite, ";", "empty query"},
      // control characters: TAB, LF, CR pass
      {D::Postgres, "select\t1\n\r", ""},
      {D::Postgres, "select \v1", kControl},
      {D::Postgres, "select \xC2\x85 1", kControl},
      {D::Postgres, "select \x7F", kControl},
      // single-quoted literals are stripped where quoting is plain
      {D::Postgres, "select 'drop table x'", ""},
      {D::Postgres, "select 'drop table x', '\\'", denied("DROP")},
      {D::Postgres, "select 'drop table x', '$'", denied("DROP")},
      {D::Postgres, "select 'it''s drop'", ""},
      {D::Postgres, "select 'unclosed drop", denied("DROP")},
      {D::Mssql, "select 'delete'", denied("DELETE")},
      {D::D1, "select 'delete'", denied("DELETE")},
      {D::Sqlite, "select [delete] from t", denied("DELETE")},
      {D::Postgres, "select \"drop\" from t", denied("DROP")},
      // comments
      {D::Postgres, "select 1 -- x", kComments},
      {D::Cassandra, "select 1 /* x */", kComments},
      {D::MySql, "select 1 # x", kComments},
      {D::ClickHouse, "select 1 # x", kComments},
      {D::Postgres, "select 1 # x", ""},
      {D::Cassandra, "select a // b", kComments},
      {D::Postgres, "select a // b", ""},
      {D::Postgres, "select '--'", ""},
      {D::Mssql, "select '--'", kComments},
      // first word
      {D::Postgres, "(select 1)", "read-only mode runs only SELECT/WITH/EXPLAIN/SHOW/VALUES/TABLE statements"},
      {D::MySql, "insert into t values (1)", "read-only mode runs only SELECT/WITH/EXPLAIN/SHOW/DESCRIBE/DESC/TABLE statements"},
      {D::Influx, "drop measurement m", "read-only mode runs only SELECT/SHOW statements"},
      {D::Postgres, "pragma table_info(t)", "read-only mode runs only SELECT/WITH/EXPLAIN/SHOW/VALUES/TABLE statements"},
      // word boundaries
      {D::Postgres, "select updated_at from t", ""},
      {D::Postgres, "select x.update from t", denied("UPDATE")},
      {D::Postgres, "select 1delete", denied("DELETE")},
      {D::Postgres, "select delete1", ""},
      {D::Postgres, "select @delete, #drop, $x", ""},
      {D::Postgres, "WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x", denied("DELETE")},
      {D::Postgres, "select * into t2 from t", denied("INTO")},
      {D::Postgres, "select nextval('s')", denied("NEXTVAL")},
      {D::MySql, "select load_file('/etc/passwd')", denied("LOAD_FILE")},
      {D::Sqlite, "select writefile('x', 'y')", denied("WRITEFILE")},
      {D::Mssql, "select 1 waitfor delay '0:0:5'", denied("WAITFOR")},
      // listing statements
      {D::MySql, "show create table t", ""},
      {D::ClickHouse, "exists table drop", ""},
      {D::Postgres, "show all", ""},
      {D::Postgres, "show pg_read_file", "`pg_read_…` is not allowed in read-only mode"},
      {D::Cassandra, "describe create", denied("CREATE")},
      // prefixes
      {D::Postgres, "select pg_sleep(1)", "`pg_sleep…` is not allowed in read-only mode"},
      {D::Postgres, "select my_pg_sleep()", ""},
      {D::Postgres, "select lo_import('/x')", "`lo_…` is not allowed in read-only mode"},
      {D::Mssql, "select * from sp_help", "`sp_…` is not allowed in read-only mode"},
      {D::Postgres, "select * from sp_help", ""},
      // Unicode escapes would hide a name from the word checks
      {D::Postgres, "select u&\"lo\\005fexport\"(16384, '/tmp/x')", kUnicodeEscapes},
      {D::Postgres, "SELECT U&\"pg\\005fread\\005ffile\"('/etc/passwd')", kUnicodeEscapes},
      {D::Postgres, "select u& \"pg!005fterminate!005fbackend\" uescape '!' (1)", kUnicodeEscapes},
      {D::Postgres, "select U&\t'd\\0061ta'", kUnicodeEscapes},
      {D::Postgres, "select 'u&\"x\"', a&b from t", ""},
      {D::MySql, "select u&'x'", ""},
      // sequences on SQL Server
      {D::Mssql, "select next value for s", "`NEXT VALUE FOR` advances a sequence — not allowed in read-only mode"},
      {D::Mssql, "select next   value\n for s", "`NEXT VALUE FOR` advances a sequence — not allowed in read-only mode"},
      // SQLite pragmas
      {D::Sqlite, "pragma table_info('users')", ""},
      {D::Sqlite, "pragma main.table_info(users)", ""},
      {D::Sqlite, "PRAGMA journal_mode", ""},
      {D::D1, "pragma table_list", ""},
      {D::Sqlite, "pragma a.b.table_info", kPragma},
      {D::Sqlite, "pragma journal_mode = wal", kPragma},
      {D::Sqlite, "pragma user_version(1)", kPragma},
      {D::Sqlite, "pragma table_info(x(1))", kPragma},
      {D::Sqlite, "pragma table_info(users", kPragma},
      {D::Sqlite, "pragma writable_schema", kPragma},
      {D::Sqlite, "pragma .table_info", kPragma},
  };
  for (const auto& c : cases) {
    auto refusal = check_sql(c.dialect, c.query);
    EXPECT_EQ(refusal.value_or(""), c.refusal) << "query: " << c.query << " dialect " << static_cast<int>(c.dialect);
  }
}

TEST(ReadOnlySqlGate, DialectOfEngine) {
  EXPECT_EQ(dialect_for_engine("postgres"), D::Postgres);
  EXPECT_EQ(dialect_for_engine("mariadb"), D::MySql);
  EXPECT_EQ(dialect_for_engine("influxdb"), D::Influx);
  EXPECT_EQ(dialect_for_engine("Postgres"), std::nullopt);
  for (auto engine : {"mongodb", "redis", "neo4j", "elasticsearch", "rabbitmq"})
    EXPECT_EQ(dialect_for_engine(engine), std::nullopt) << engine;
}

TEST(ReadOnlyRedisGate, OnlyReadCommands) {
  EXPECT_EQ(check_redis_command({"get", "k"}), std::nullopt);
  EXPECT_EQ(check_redis_command({"sort_ro", "k"}), std::nullopt);
  EXPECT_EQ(check_redis_command({}), "empty command");
  EXPECT_EQ(check_redis_command({"set", "k", "v"}),
            "`SET` is not a read command — read-only mode runs only reads (GET, HGETALL, SCAN, …)");
  EXPECT_EQ(check_redis_command({"SORT", "k"}),
            "`SORT` is not a read command — read-only mode runs only reads (GET, HGETALL, SCAN, …)");
}

// Elasticsearch console lines as the console parses them.
TEST(ReadOnlySearchGate, Cases) {
  const std::string kSearchesOnly = "read-only mode runs searches only (`index {\"query\": …}`)";
  auto not_index = [](const std::string& index) { return "`" + index + "` is not an index name read-only mode accepts"; };
  auto script = [](const std::string& key) { return "`" + key + "` runs a script — not allowed in read-only mode"; };
  const std::vector<std::pair<std::string, std::string>> cases{
      {"logs-*,-logs-old", ""},
      {"_all", ""},
      {"a:b+c.d_e*", ""},
      {R"(orders {"query":{"term":{"a":"script"}}})", ""},  // values are not keys
      {"_internal", not_index("_internal")},
      {"a..b", not_index("a..b")},
      {"a,,b", not_index("a,,b")},
      {"-", not_index("-")},
      {"a/b", not_index("a/b")},
      {"é", not_index("é")},
      {std::string(256, 'a'), not_index(std::string(256, 'a'))},
      {std::string(255, 'a'), ""},
      {R"(orders {"query":{"function_score":{"functions":[{"script_score":{}}]}}})", script("script_score")},
      {R"(orders {"Runtime_Mappings":{}})", script("Runtime_Mappings")},
      {R"(orders {"aggs":{"x":{"terms":{"SCRIPT":"1"}}}})", script("SCRIPT")},
      {R"(orders insert {"a":1})", kSearchesOnly},
      {R"(orders update 1 {"a":1})", kSearchesOnly},
      {"orders delete 1", kSearchesOnly},
      {"create-index orders", kSearchesOnly},
  };
  for (const auto& [line, refusal] : cases) {
    auto command = db::parse_search_command(line);
    ASSERT_TRUE(command) << line << ": " << command.error();
    EXPECT_EQ(check_search_command(*command).value_or(""), refusal) << line;
  }
}

TEST(ReadOnlyBrokerGate, Cases) {
  const std::string kPeek =
      "read-only mode lists queues and exchanges only: peeking at messages takes them off the queue and puts them "
      "back, which counts as a delivery";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},
      {"queues", ""},
      {"exchanges", ""},
      {"purge", "`purge` changes the broker — not allowed in read-only mode"},
      {"publish", "`publish` changes the broker — not allowed in read-only mode"},
      {"create-queue", "`create-queue` changes the broker — not allowed in read-only mode"},
      {"delete-queue", "`delete-queue` changes the broker — not allowed in read-only mode"},
      {"orders", kPeek},
      {"Queues", kPeek},  // words are compared as typed
  };
  for (const auto& [word, refusal] : cases) EXPECT_EQ(check_broker_command(word).value_or(""), refusal) << word;
}

TEST(ReadOnlyCypherGate, Cases) {
  struct CypherCase {
    const char* query;
    std::string refusal;  // empty: passes
  };
  const CypherCase cases[] = {
      {"MATCH (n) RETURN n;; ", ""},
      {"  ;", "empty query"},
      {"MATCH (n) RETURN n; MATCH (m) RETURN m", "one statement per query in read-only mode (a ';' in the middle is not allowed)"},
      {"MATCH (n)\vRETURN n", "the query holds control characters"},
      {"MATCH (n)\tRETURN n", ""},
      {"MATCH (n) RETURN n // note", "comments are not allowed in read-only queries"},
      {"MATCH (n) WHERE n.url = 'http://x' RETURN n", "comments are not allowed in read-only queries"},
      {"MATCH (n) DETACH DELETE n", "`DELETE` is not allowed in read-only mode"},
      {"MATCH (n) SET n.a = 1", "`SET` is not allowed in read-only mode"},
      {"MATCH (n) WHERE n.name = 'create' RETURN n", "`CREATE` is not allowed in read-only mode"},
      {"MATCH (n:Settings) RETURN n.reset", ""},
      {"MATCH (n) RETURN n.offset, n.created_at", ""},
      {"CALL db.labels()", ""},
      {"CALL `db`.`labels`() YIELD label RETURN label", ""},
      {"call  DB.Schema.Visualization()", ""},
      {"CALL db.createLabel('x')", "procedure `db.createlabel` is not allowed in read-only mode"},
      {"CALL apoc.help('x')", "`APOC` is not allowed in read-only mode"},
      {"MATCH (n) CALL { WITH n RETURN n.a AS a } RETURN a", ""},
      {"MATCH (n) CALL (n) { RETURN n.a AS a } RETURN a", ""},
      {"MATCH (n) RETURN n.recall", ""},
      {"RETURN 1 CALL", "procedure `` is not allowed in read-only mode"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_cypher(c.query).value_or(""), c.refusal) << c.query;
}

TEST(ReadOnlyMongoGate, FindsAndAggregationsWithoutWritingOperators) {
  const std::string kWrites =
      "read-only mode runs finds and aggregations only (`collection {filter}` or `collection [pipeline]`)";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"users", ""},
      {"users {\"age\": {\"$gte\": 30}}", ""},
      {"users [{\"$match\": {}}, {\"$group\": {\"_id\": \"$a\"}}]", ""},
      {"users {\"a\": {\"b\": [{\"$where\": \"sleep(1)\"}]}}", denied("$where")},
      {"users [{\"$match\": {}}, {\"$out\": \"copy\"}]", denied("$out")},
      {"users [{\"$merge\": {\"into\": \"x\"}}]", denied("$merge")},
      {"users {\" $function \": 1}", denied(" $function ")},
      {"users [{\"$group\": {\"_id\": 1, \"x\": {\"$accumulator\": {}}}}]", denied("$accumulator")},
      // the first denied key in document order is named
      {"users {\"$where\": 1, \"$function\": 2}", denied("$where")},
      {"users {\"$Out\": 1}", ""},
      // a key's value that names an operator is no key
      {"users {\"note\": \"$out\"}", ""},
      {"users insertOne {}", kWrites},
      {"users updateOne {} {}", kWrites},
      {"users deleteOne {}", kWrites},
      {"createCollection logs", kWrites},
      {"dropCollection logs", kWrites},
  };
  for (const auto& [line, refusal] : cases) {
    auto command = db::mongo::parse_command(line);
    ASSERT_TRUE(command) << line << ": " << command.error();
    EXPECT_EQ(check_mongo_command(*command).value_or(""), refusal) << line;
  }
}

}  // namespace
}  // namespace korvane::db_readonly
