// The read-only gates: what passes and the exact refusal for what does not.
#include <gtest/gtest.h>

#include "crypto/base64.h"
#include "db/http/elastic_command.h"
#include "db_readonly/guard.h"

namespace korvane::db_readonly {
namespace {

using D = DbDialect;

// One row of the SQL table: the dialect whose rules apply, the text handed to check_sql, and the
// whole refusal text expected. A pass and a refusal are told apart only by the string, because the
// loop compares against value_or(""), so a refusal whose text was empty would read as a pass.
struct Case {
  D dialect;
  std::string query;
  std::string refusal;  // empty: passes
};

// Expected when a ';' is left after trailing semicolons and blanks are dropped. The table shows
// that for Postgres a ';' inside a quoted literal still counts ("select ';'"), while "select 1;;
// ;" passes.
const std::string kOne = "one statement per query in read-only mode (a ';' in the middle is not allowed)";
// The same text is compared literally by reader_sees_call in reader_calls.h, so a change to it
// must be made there as well. Which marks start a comment depends on the dialect. '#' is a comment
// for MySql and ClickHouse but not for Postgres, and '//' is one for Cassandra only. For Mssql
// even "--" inside a literal is refused.
const std::string kComments = "comments are not allowed in read-only queries";
// The rows show that TAB, LF and CR pass, while vertical tab, DEL and the two-byte UTF-8 sequence
// C2 85 are refused. The check therefore looks past plain ASCII control bytes.
const std::string kControl = "the query holds control characters";
const std::string kPragma = "only pragmas that report something are allowed in read-only mode";
// Refused for Postgres when U& is followed by a quote, even with blanks or a TAB between them.
// MySql's "u&'x'" passes, and so do "a&b" and a U& that sits inside a single-quoted literal.
const std::string kUnicodeEscapes =
    "Unicode-escaped names and strings (U&\"…\", U&'…') are not allowed in read-only mode";
// ClickHouse's `file` called anywhere, even back-quoted and with a space before its '(', gets this
// message. In a FROM position, as in the WITH row, the table-function message is given instead. A
// plain column named file passes.
const std::string kReadsFile = "function `file` reads a file of the server — not allowed in read-only mode";
// Builds the generic refusal, e.g. denied("DROP") gives "`DROP` is not allowed in read-only mode".
// SQL words come back upper-cased, while the Mongo rows pass operator keys exactly as typed,
// spaces included. Prefix refusals end in a literal "…" (e.g. "`pg_sleep…`"), so those rows are
// spelled out in full rather than built here.
std::string denied(const std::string& word) { return "`" + word + "` is not allowed in read-only mode"; }
// The gate names the function lower-cased whatever its spelling or quoting. So "remoteSecure" is
// expected as "remotesecure", and "URL" or "\"s3\"" as "url" and "s3".
std::string table_function(const std::string& name) {
  return "table function `" + name + "` is not allowed in read-only mode";
}

// Each row runs the whole gate and checks only the first refusal it reaches. The literal rows pin
// that stripping depends on the dialect and the quoting. For Postgres, a literal set beside one
// holding a backslash or a '$' is no longer stripped, so "drop" inside it is seen. Mssql and D1
// never strip single-quoted text, and SQLite brackets and Postgres double quotes are read as
// words.
TEST(ReadOnlySqlGate, Cases) {
  // Messages are compared whole, so rewording any refusal in the gate means editing these rows.
  // The group comments name the rule each group pins. The ClickHouse groups in particular fix how
  // ARRAY JOIN, aliases spelled like keywords, and subqueries that open with FROM decide where a
  // table name may stand.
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
      // PostgreSQL's '@' and '#' are operators: the name after them is a
      // word; MySQL's @ starts a variable and SQL Server's # a temporary
      // table's name
      {D::Postgres, "select @delete, #drop, $x", denied("DELETE")},
      {D::MySql, "select @delete, @@drop, @'update' from t", ""},
      {D::Mssql, "select @delete from #drop", ""},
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
      // functions that run SQL text given as a string, whose words the
      // checks never see, and functions that change the server outside the
      // transaction
      {D::Postgres, "select ts_rewrite('a'::tsquery, 'select ''a''::tsquery, ''b''::tsquery from pg_advisory_lock(1)')",
       denied("TS_REWRITE")},
      {D::Postgres, "select ts_rewrite('a'::tsquery, 'a'::tsquery, 'b'::tsquery)", denied("TS_REWRITE")},
      {D::Postgres, "select * from pg_catalog.ts_stat('select v from t')", denied("TS_STAT")},
      {D::Postgres, "select query_to_xml_and_xmlschema('select 1', true, false, '')",
       denied("QUERY_TO_XML_AND_XMLSCHEMA")},
      {D::Postgres, "select * from crosstab2('select 1')", "`crosstab…` is not allowed in read-only mode"},
      {D::Postgres, "select * from connectby('t', 'id', 'parent', '1', 0)", denied("CONNECTBY")},
      {D::Postgres, "select * from xpath_table('id', 'x', 't', '/a', 'true')", denied("XPATH_TABLE")},
      {D::Postgres, "select dblink_exec('', 'drop table t')", "`dblink…` is not allowed in read-only mode"},
      {D::Postgres, "select gin_clean_pending_list('i')", denied("GIN_CLEAN_PENDING_LIST")},
      {D::Postgres, "select brin_summarize_range('i', 0)", denied("BRIN_SUMMARIZE_RANGE")},
      {D::Postgres, "select pg_stat_statements_reset()", denied("PG_STAT_STATEMENTS_RESET")},
      {D::Postgres, "select heap_force_freeze('t'::regclass, array['(0,1)']::tid[])", denied("HEAP_FORCE_FREEZE")},
      {D::Postgres, "select pg_truncate_visibility_map('t')", denied("PG_TRUNCATE_VISIBILITY_MAP")},
      {D::Postgres, "select autoprewarm_dump_now()", denied("AUTOPREWARM_DUMP_NOW")},
      {D::Postgres, "select ts_rewrite_log from t", ""},
      // session state a later query would see, and cluster-wide counters
      // (a transaction id is assigned even to a read-only transaction; one
      // already assigned, or none, is only read)
      {D::Postgres, "select setseed(0.5)", denied("SETSEED")},
      {D::Postgres, "select pg_nextoid('pg_class', 'oid', 'pg_class_oid_index')", denied("PG_NEXTOID")},
      {D::Postgres, "select txid_current()", denied("TXID_CURRENT")},
      {D::Postgres, "select 1, pg_catalog.pg_current_xact_id()", denied("PG_CURRENT_XACT_ID")},
      {D::Postgres, "select txid_current_if_assigned(), pg_current_xact_id_if_assigned(), txid_current_snapshot()",
       ""},
      // user locks outlive the transaction; a SHOW's filter is an expression
      {D::MySql, "select get_lock('x', 0)", denied("GET_LOCK")},
      {D::MySql, "select IS_USED_LOCK('x')", denied("IS_USED_LOCK")},
      {D::MySql, "show tables where get_lock('y', 0)", denied("GET_LOCK")},
      {D::MySql, "show full tables from app like 'a' ", ""},
      {D::MySql, "show tables where tables_in_app like 'drop%'", ""},
      {D::MySql, "show columns from t where field in (select into_x from u)", ""},
      {D::MySql, "show variables where variable_name = (select 1 into @v)", denied("INTO")},
      {D::MySql, "show create table t", ""},
      {D::MySql, "desc t", ""},
      // plugins' functions that reach another server, write, read a file or
      // change the whole server
      {D::MySql,
       "select spider_direct_sql('insert into t values (1)', '', 'host \"h\", port \"3306\", user \"u\", "
       "password \"p\", database \"d\"')",
       denied("SPIDER_DIRECT_SQL")},
      {D::MySql, "SELECT Spider_BG_Direct_SQL('x', '', 'srv \"s\"')", denied("SPIDER_BG_DIRECT_SQL")},
      {D::MySql, "select `spider_copy_tables`('t', '0', '1')", denied("SPIDER_COPY_TABLES")},
      {D::MySql, "select spider_flush_table_mon_cache()", denied("SPIDER_FLUSH_TABLE_MON_CACHE")},
      {D::MySql, "select spider_ping_table ('t', '', 0, 0, '', 0, 0, 0, -1, 0)", denied("SPIDER_PING_TABLE")},
      {D::MySql, "select sphinx_snippets('d', 'i', 'w', 'sphinx://h:9312/' as sphinx)", denied("SPHINX_SNIPPETS")},
      {D::MySql, "select mroonga_command('table_remove t')", denied("MROONGA_COMMAND")},
      {D::MySql, "select jfile_make('{}', '/tmp/x.json', 0)", denied("JFILE_MAKE")},
      {D::MySql, "select bfile_bjson('a.json', 'b.json', 0)", denied("BFILE_BJSON")},
      {D::MySql, "select json_file('/etc/hostname')", denied("JSON_FILE")},
      {D::MySql, "select jsonset_grp_size(77)", denied("JSONSET_GRP_SIZE")},
      {D::MySql, "select bsonset_def_prec(2)", denied("BSONSET_DEF_PREC")},
      // a plugin's other functions are no built-in ones either
      {D::MySql, "select mroonga_snippet_html(t, 'w'), jsonget_grp_size(), spider_tables from t",
       "function `mroonga_snippet_html` is not one of the server's built-in functions, so it may be a plugin's, which "
       "can reach files or other servers — read-only mode calls a stored function only by its database's name "
       "(`db.mroonga_snippet_html(…)`)"},
      {D::MySql, "select spider_tables, mroonga_snippet_html from t", ""},
      // DESC and DESCRIBE list a table, or explain a statement, which is
      // checked as the statement
      {D::MySql, "desc select * from (select get_lock('w', 10) as x) d", denied("GET_LOCK")},
      {D::MySql, "DESCRIBE select * from (select load_file('/etc/hostname') as x) d having x like 'v%'",
       denied("LOAD_FILE")},
      {D::MySql, "describe format=json select release_lock('w')", denied("RELEASE_LOCK")},
      {D::MySql, "desc extended (select 1 into @v)", denied("INTO")},
      {D::MySql, "explain select is_free_lock('w')", denied("IS_FREE_LOCK")},
      {D::MySql, "desc app.t", ""},
      {D::MySql, "describe `drop table` `update`", ""},
      {D::MySql, "desc t 'drop%'", ""},
      {D::MySql, "desc `a``b` \"c%\"", ""},
      {D::ClickHouse, "show tables like 'create%'", ""},
      {D::ClickHouse, "show processlist where (select 1 from t into outfile 'x')", denied("INTO")},
      // ClickHouse table functions other than the server's own
      {D::ClickHouse, "select * from url('http://h/', TSV, 'a String')", table_function("url")},
      {D::ClickHouse, "select * from\n URL\t(1)", table_function("url")},
      {D::ClickHouse, "select * from\xC2\xA0url(1)", table_function("url")},
      {D::ClickHouse, "select * from `remoteSecure`('h', db.t)", table_function("remotesecure")},
      {D::ClickHouse, "select * from \"s3\"('x')", table_function("s3")},
      {D::ClickHouse, "select * from db.hdfs('x')", table_function("hdfs")},
      {D::ClickHouse, "select * from numbers(3) as n, jdbc('x', 't') as j", table_function("jdbc")},
      {D::ClickHouse, "select * from t final global any left join odbc('x', 't') using a", table_function("odbc")},
      // A table's alias spelled like a keyword is still an alias: after AS,
      // and before a comma, where no clause begins
      {D::ClickHouse, "select * from system.one as array join url('http://h/x', TSV, 'dummy UInt8') using dummy",
       table_function("url")},
      {D::ClickHouse, "select * from system.one as Array inner join url('x') using dummy", table_function("url")},
      {D::ClickHouse, "select * from t as where, remote('h', db.t)", table_function("remote")},
      {D::ClickHouse, "select * from t window, s3('x')", table_function("s3")},
      {D::ClickHouse, "select * from t as a left array join arr as array", ""},
      {D::ClickHouse, "select cast(a as array(string)), b from t array join c", ""},
      {D::ClickHouse, "select * from (postgresql('h', 'd', 't', 'u', 'p'))", table_function("postgresql")},
      {D::ClickHouse, "select * from (t, hdfscluster('x'))", table_function("hdfscluster")},
      {D::ClickHouse, "select (select max(a) from cluster('c', db, t)) as m", table_function("cluster")},
      {D::ClickHouse, "with x as (select * from file('f')) select * from x", table_function("file")},
      {D::ClickHouse, "select * from t where a in (select b from executable('x'))", table_function("executable")},
      {D::ClickHouse, "select * from view(select * from mysql('h', 'd', 't', 'u', 'p'))", table_function("mysql")},
      {D::ClickHouse, "select 1 union all select a from azureBlobStorage('x')", table_function("azureblobstorage")},
      {D::ClickHouse, "describe table url('x', TSV, 'a String')", table_function("url")},
      {D::ClickHouse, "desc remote('h', db.t)", table_function("remote")},
      {D::ClickHouse, "select * from numbers(3), system.one, generateRandom('a UInt8') limit 1", ""},
      {D::ClickHouse, "select * from values('a UInt8', 1), zeros(1), null('a UInt8'), dictionary('d')", ""},
      {D::ClickHouse, "select url, file, extract(day from todate(now())), trim(both 'x' from s) from t", ""},
      // An ARRAY JOIN of a column named array: the JOIN after the column
      // joins a table
      {D::ClickHouse,
       "select * from (select 0 as dummy, [1] as array) array join array join url('http://h/x', TSV, 'dummy "
       "UInt8') using dummy",
       table_function("url")},
      {D::ClickHouse, "select * from (select [1] as array) as s array join s.array join url('x') using dummy",
       table_function("url")},
      {D::ClickHouse, "select * from (select [1] as array) left array join array join url('x') using dummy",
       table_function("url")},
      // the same places read as tables for a function of no known name
      {D::ClickHouse, "select * from (select [1] as array) array join array join newer('x') using dummy",
       table_function("newer")},
      {D::ClickHouse, "select * from (select [1] as array) as s array join s.array join newer('x') using a",
       table_function("newer")},
      {D::ClickHouse, "select * from t left array join a, array join newer('x') using a", table_function("newer")},
      {D::ClickHouse, "select * from t array join arr as x inner join newer('x') using a", table_function("newer")},
      {D::ClickHouse, "select * from array join newer('x') using a", table_function("newer")},
      {D::ClickHouse, "select * from t join array join newer('x') using c", table_function("newer")},
      // a subquery that begins with FROM
      {D::ClickHouse, "select (from url('http://h/x', TSV, 'a UInt8') select 1)", table_function("url")},
      {D::ClickHouse, "select (from newer('x') select 1)", table_function("newer")},
      {D::ClickHouse, "select * from (from system.one select dummy)", ""},
      // a table function that reaches past the server, wherever it is called
      {D::ClickHouse, "select length(url('x'))", table_function("url")},
      {D::ClickHouse, "select 1 from t order by HdfsCluster ('x')", table_function("hdfscluster")},
      {D::ClickHouse, "select [`Remote`('h', db.t)]", table_function("remote")},
      {D::ClickHouse, "select 1 where 1 = \"clusterAllReplicas\"('c', db.t)", table_function("clusterallreplicas")},
      {D::ClickHouse, "select x.s3('b')", table_function("s3")},
      {D::ClickHouse, "select 1 settings a = mongodb('h', 'd', 'c', 'u', 'p', 'x String')", table_function("mongodb")},
      {D::ClickHouse, "select 1 + icebergS3Cluster('c', 'x') + deltaLake('x') + hudi('x')",
       table_function("icebergs3cluster")},
      {D::ClickHouse, "select * from numbers(2) where number = urlCluster('c', 'x')", table_function("urlcluster")},
      {D::ClickHouse, "select * from numbers(1) where sqlite('f', 't') or redis('h', 'k', 'k String')",
       table_function("sqlite")},
      // names of those functions used as names pass
      {D::ClickHouse, "select url, s3, remote, mysql, t.cluster from t where url like 'http%' order by url", ""},
      {D::ClickHouse, "select arraymap(url -> lower(url), urls) from t as remote array join urls as url", ""},
      {D::ClickHouse, "with s3 as (select 1 as hdfs) select hdfs from s3", ""},
      {D::ClickHouse, "select * from t left array join [1, 2] as x inner join u using a", ""},
      {D::ClickHouse, "select * from t array join a, b", ""},
      {D::ClickHouse, "select * from (select 1 as a) as array", ""},
      // the function that reads a file, wherever it is called
      {D::ClickHouse, "select file('secret.txt')", kReadsFile},
      {D::ClickHouse, "select length(`file` ('a', 'b')) from t", kReadsFile},
      {D::ClickHouse, "select a, b from t array join arraymap(x -> x, arr) as c, range(3) as d", ""},
      {D::ClickHouse,
       "select f(a, b), g(c) from t where h(d, e) order by i(j), k settings max_threads = 1, max_block_size = 2", ""},
      {D::ClickHouse, "select 'from url(' from t", ""},
      {D::ClickHouse, "describe table t", ""},
      // sequences on SQL Server
      {D::Mssql, "select next value for s", "`NEXT VALUE FOR` advances a sequence — not allowed in read-only mode"},
      {D::Mssql, "select next   value\n for s", "`NEXT VALUE FOR` advances a sequence — not allowed in read-only mode"},
      // files read from a path the server is given, a UNC path included
      {D::Mssql, "SELECT * FROM sys.fn_xe_file_target_read_file('\\\\host\\s\\x*.xel', NULL, NULL, NULL)",
       denied("FN_XE_FILE_TARGET_READ_FILE")},
      {D::Mssql, "select * from fn_xe_target_read_file('x', null, null, null)", denied("FN_XE_TARGET_READ_FILE")},
      {D::Mssql, "SELECT * FROM fn_trace_gettable('\\\\host\\s\\t.trc', DEFAULT)", denied("FN_TRACE_GETTABLE")},
      {D::Mssql, "select * from sys.[fn_get_audit_file]('x', default, default)", denied("FN_GET_AUDIT_FILE")},
      {D::Mssql, "select * from sys.fn_get_audit_file_v2('x', default, default, default, default)",
       denied("FN_GET_AUDIT_FILE_V2")},
      {D::Mssql, "select * from fn_dump_dblog(null, null, 'DISK', 1, 'x.bak', default)", denied("FN_DUMP_DBLOG")},
      {D::Mssql, "select * from sys.fn_trace_getinfo(0)", ""},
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
  // EXPECT_EQ rather than ASSERT, so every failing row is reported in one run instead of stopping
  // at the first.
  for (const auto& c : cases) {
    // An empty optional means the query passes; otherwise it holds the refusal text shown to the
    // user.
    auto refusal = check_sql(c.dialect, c.query);
    // The dialect is printed as its underlying integer, so a failure shows the enumerator's value
    // next to the query text.
    EXPECT_EQ(refusal.value_or(""), c.refusal) << "query: " << c.query << " dialect " << static_cast<int>(c.dialect);
  }
}

// dialect_for_engine maps an engine name to the SQL gate's dialect. An alias maps to its family
// ("mariadb" to MySql), and the match is case-sensitive, so "Postgres" gets nothing. Engines with
// no SQL dialect are checked by the separate gates tested below.
TEST(ReadOnlySqlGate, DialectOfEngine) {
  EXPECT_EQ(dialect_for_engine("postgres"), D::Postgres);
  EXPECT_EQ(dialect_for_engine("mariadb"), D::MySql);
  EXPECT_EQ(dialect_for_engine("influxdb"), D::Influx);
  EXPECT_EQ(dialect_for_engine("Postgres"), std::nullopt);
  // Each engine name is streamed into the failure message, so a failure shows which one
  // unexpectedly got a dialect.
  for (auto engine : {"mongodb", "redis", "neo4j", "elasticsearch", "rabbitmq"})
    EXPECT_EQ(dialect_for_engine(engine), std::nullopt) << engine;
}

// The command arrives as already split words, with the name first. The refusal upper-cases the
// name, as "set" comes back as `SET`. Entries are kept by exact name: "sort_ro" passes while
// "SORT" is refused.
TEST(ReadOnlyRedisGate, OnlyReadCommands) {
  EXPECT_EQ(check_redis_command({"get", "k"}), std::nullopt);
  EXPECT_EQ(check_redis_command({"sort_ro", "k"}), std::nullopt);
  // An empty word list gets its own message rather than the not-a-read refusal, so the gate must
  // check for emptiness before it reads the first word.
  EXPECT_EQ(check_redis_command({}), "empty command");
  EXPECT_EQ(check_redis_command({"set", "k", "v"}),
            "`SET` is not a read command — read-only mode runs only reads (GET, HGETALL, SCAN, …)");
  EXPECT_EQ(check_redis_command({"SORT", "k"}),
            "`SORT` is not a read command — read-only mode runs only reads (GET, HGETALL, SCAN, …)");
}

// Elasticsearch console lines as the console parses them.
TEST(ReadOnlySearchGate, Cases) {
  // Given for any console verb other than a search; the rows cover insert, update, delete and
  // create-index.
  const std::string kSearchesOnly = "read-only mode runs searches only (`index {\"query\": …}`)";
  // The rows fix the index-name rules. Wildcards, a '-' exclusion, "_all", ':', '+' and '.' pass.
  // A leading '_', empty segments from ".." or ",,", a lone '-', '/', non-ASCII text and a name
  // longer than 255 characters are refused; 255 'a's pass and 256 do not.
  auto not_index = [](const std::string& index) { return "`" + index + "` is not an index name read-only mode accepts"; };
  // Script keys match whatever their case ("Runtime_Mappings", "SCRIPT") and are echoed as typed.
  // Only keys are checked: the value "script" under "term" passes.
  auto script = [](const std::string& key) { return "`" + key + "` runs a script — not allowed in read-only mode"; };
  // Given when a wrapper's query is not a string whose base64 decodes to JSON. The rows cover
  // base64 of non-JSON text, a string with a blank inside the base64, an array instead of a
  // string, and a '%' character. A "wrapper" key under "match" is a field name there and passes.
  const std::string kUnreadable = "`wrapper` holds no base64 of a JSON query — not allowed in read-only mode";
  // Encodes the text's bytes so the rows can hide any JSON inside a wrapper. Building the base64
  // at run time keeps the hidden query readable in the table.
  auto base64 = [](const std::string& text) {
    return crypto::base64_encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  };
  // Builds a search on index orders whose whole query is a wrapper carrying the given JSON. The
  // rows nest wrappers inside wrappers and inside rescore_query, which pins that the gate decodes
  // each wrapper and checks what it carries wherever it sits.
  auto wrapped = [&](const std::string& query) {
    return R"(orders {"query":{"wrapper":{"query":")" + base64(query) + R"("}}})";
  };
  // Pairs of a console line and its expected refusal, where empty means it passes. A bare index
  // pattern is a complete line on its own.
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
      // a wrapper query is checked as the query it carries, wherever it is
      {wrapped(R"({"match_all":{}})"), ""},
      {wrapped(R"({"bool":{"filter":{"script":{"script":"1"}}}})"), script("script")},
      {wrapped(R"({"wrapper":{"query":")" + base64(R"({"script_score":{}})") + R"("}})"), script("script_score")},
      {R"(orders {"rescore":{"query":{"rescore_query":{"wrapper":{"query":")" + base64(R"({"script":{}})") +
           R"("}}}}})",
       script("script")},
      {R"(orders {"query":{"wrapper":{"query":"bm90IGpzb24="}}})", kUnreadable},  // "not json"
      {R"(orders {"query":{"wrapper":{"query":"e30 ="}}})", kUnreadable},
      {R"(orders {"query":{"wrapper":{"query":["e30="]}}})", kUnreadable},
      {R"(orders {"query":{"bool":{"should":[{"wrapper":{"query":"%"}}]}}})", kUnreadable},
      {R"(orders {"query":{"match":{"wrapper":"text"}}})", ""},
      {R"(orders insert {"a":1})", kSearchesOnly},
      {R"(orders update 1 {"a":1})", kSearchesOnly},
      {"orders delete 1", kSearchesOnly},
      {"create-index orders", kSearchesOnly},
  };
  // Each line goes through the console's own parser first, so the gate sees the same command the
  // console would build.
  for (const auto& [line, refusal] : cases) {
    auto command = db::parse_search_command(line);
    // ASSERT ends the test at the first line the parser rejects, printing its error. This keeps a
    // parse failure from being mistaken for a gate result.
    ASSERT_TRUE(command) << line << ": " << command.error();
    EXPECT_EQ(check_search_command(*command).value_or(""), refusal) << line;
  }
}

// The broker gate takes one word. The empty word, "queues" and "exchanges" pass, and the listed
// changing actions get "changes the broker". Any other word is read as a queue to peek at and gets
// kPeek, including "Queues", since words are not case-folded.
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
  // Expected even when the URL holds "//", which shows the LOAD CSV check wins over the comment
  // check for these rows.
  const std::string kLoadCsv = "`LOAD CSV` reaches out to a file or URL — not allowed in read-only mode";
  const CypherCase cases[] = {
      {"MATCH (n) RETURN n;; ", ""},
      {"  ;", "empty query"},
      {"MATCH (n) RETURN n; MATCH (m) RETURN m", "one statement per query in read-only mode (a ';' in the middle is not allowed)"},
      {"MATCH (n)\vRETURN n", "the query holds control characters"},
      {"MATCH (n)\tRETURN n", ""},
      {"MATCH (n) RETURN n // note", "comments are not allowed in read-only queries"},
      {"MATCH (n) WHERE n.url = 'http://x' RETURN n", "comments are not allowed in read-only queries"},
      // LOAD CSV is named for what it does, not for the "//" of its URL
      {"LOAD CSV FROM 'http://h/x.csv' AS r RETURN r", kLoadCsv},
      {"load\tcsv with headers from 'file:///x.csv' as r return r", kLoadCsv},
      {"CALL { LOAD CSV FROM 'https://h/' AS r RETURN r } RETURN 1", kLoadCsv},
      {"LOAD/**/CSV FROM 'x' AS r RETURN r", "comments are not allowed in read-only queries"},
      {"MATCH (n) RETURN n.load, n.csv", "`LOAD` is not allowed in read-only mode"},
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
  // EXPECT_EQ again, so every row is checked and reported with its query.
  for (const auto& c : cases) EXPECT_EQ(check_cypher(c.query).value_or(""), c.refusal) << c.query;
}

// Mongo lines are parsed into a find filter or an aggregation pipeline. Operator keys are searched
// at any depth, inside arrays too, and the first denied key in document order is named. Matching
// ignores blanks around a key but not case: " $function " is refused and echoed with its blanks,
// while "$Out" passes.
TEST(ReadOnlyMongoGate, FindsAndAggregationsWithoutWritingOperators) {
  // Given for any verb other than a find or aggregation, including insertOne, updateOne,
  // deleteOne, createCollection and dropCollection.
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
  // As with the search gate, each line is parsed by the console's parser before the gate sees it.
  for (const auto& [line, refusal] : cases) {
    auto command = db::mongo::parse_command(line);
    // ASSERT stops at the first unparsable line, so only lines the parser accepts reach the gate.
    ASSERT_TRUE(command) << line << ": " << command.error();
    // An empty optional means the command passes; otherwise its text is compared whole with the
    // expected refusal.
    EXPECT_EQ(check_mongo_command(*command).value_or(""), refusal) << line;
  }
}

}  // namespace
}  // namespace korvane::db_readonly
