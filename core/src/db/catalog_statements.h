// The statements the catalogue sends to PostgreSQL ($1, $2 parameters) and
// MySQL (? for a name the connector escapes into the text). They live here
// so that the benchmarks send the very same texts through psql and mariadb.
#pragma once

namespace korvane::db::catalog_statements {

// ---- PostgreSQL ----

inline constexpr const char* kPgDatabases =
    "SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY datname";
// Lists the tables of every schema except the two system ones, ordered by schema then name, so it
// takes no parameters; relkind keeps ordinary tables, views, materialized views and partitioned
// tables, and reltuples is the planner's row estimate rather than a count.
inline constexpr const char* kPgTables =
    "SELECT n.nspname, c.relname, c.relkind, c.reltuples::bigint FROM pg_class c JOIN pg_namespace n ON n.oid = "
    "c.relnamespace WHERE c.relkind IN ('r','v','m','p') AND n.nspname NOT IN ('pg_catalog','information_schema') "
    "ORDER BY n.nspname, c.relname";
// $1 is the schema and $2 the table; the left joins keep columns that belong to no key, and
// COALESCE turns their missing primary-key flag into false.
inline constexpr const char* kPgColumns =
    "SELECT c.column_name, c.data_type, c.is_nullable = 'YES', COALESCE(tc.constraint_type = 'PRIMARY KEY', false), "
    "c.column_default FROM information_schema.columns c LEFT JOIN information_schema.key_column_usage kcu ON "
    "kcu.table_schema=c.table_schema AND kcu.table_name=c.table_name AND kcu.column_name=c.column_name LEFT JOIN "
    "information_schema.table_constraints tc ON tc.constraint_name=kcu.constraint_name AND "
    "tc.table_schema=kcu.table_schema AND tc.constraint_type='PRIMARY KEY' WHERE c.table_schema=$1 AND "
    "c.table_name=$2 ORDER BY c.ordinal_position";
// The parameters run the other way from kPgColumns: $1 is the table and $2 the schema; one row
// comes back per indexed column, ordered by index name and then column number.
inline constexpr const char* kPgIndexes =
    "SELECT i.relname, ix.indisunique, a.attname FROM pg_class t JOIN pg_namespace n ON n.oid=t.relnamespace JOIN "
    "pg_index ix ON t.oid=ix.indrelid JOIN pg_class i ON i.oid=ix.indexrelid JOIN pg_attribute a ON "
    "a.attrelid=t.oid AND a.attnum=ANY(ix.indkey) WHERE t.relname=$1 AND n.nspname=$2 ORDER BY i.relname, a.attnum";
// Again $1 is the table and $2 the schema; each row is local column, referenced table, referenced
// column, in no set order.
inline constexpr const char* kPgForeignKeys =
    "SELECT kcu.column_name, ccu.table_name, ccu.column_name FROM information_schema.table_constraints tc JOIN "
    "information_schema.key_column_usage kcu ON kcu.constraint_name=tc.constraint_name AND "
    "kcu.table_schema=tc.table_schema JOIN information_schema.constraint_column_usage ccu ON "
    "ccu.constraint_name=tc.constraint_name WHERE tc.constraint_type='FOREIGN KEY' AND tc.table_name=$1 AND "
    "tc.table_schema=$2";
// Same row shape as kMySqlGrants, with $1 the schema and $2 the table.
inline constexpr const char* kPgGrants =
    "SELECT grantee, privilege_type FROM information_schema.role_table_grants WHERE table_schema=$1 AND "
    "table_name=$2 ORDER BY grantee, privilege_type";

// ---- MySQL ----

inline constexpr const char* kMySqlDatabases = "SHOW DATABASES";
// table_rows is an estimate that InnoDB does not keep exact.
inline constexpr const char* kMySqlTables =
    "SELECT table_name, table_type, table_rows FROM information_schema.tables WHERE table_schema = ? ORDER BY "
    "table_name";
// column_type carries length and modifiers (such as varchar(255)); the two comparisons come back
// as 1 or 0.
inline constexpr const char* kMySqlColumns =
    "SELECT column_name, column_type, is_nullable='YES', column_key='PRI', column_default FROM "
    "information_schema.columns WHERE table_schema=? AND table_name=? ORDER BY ordinal_position";
// non_unique=0 turns the column into a uniqueness flag; rows run per index column in the index's
// own column order.
inline constexpr const char* kMySqlIndexes =
    "SELECT index_name, (non_unique=0) AS uniq, column_name FROM information_schema.statistics WHERE "
    "table_schema=? AND table_name=? ORDER BY index_name, seq_in_index";
// key_column_usage also lists primary and unique key columns; a non-null referenced table keeps
// only the foreign key ones.
inline constexpr const char* kMySqlForeignKeys =
    "SELECT column_name, referenced_table_name, referenced_column_name FROM information_schema.key_column_usage "
    "WHERE table_schema=? AND table_name=? AND referenced_table_name IS NOT NULL";
inline constexpr const char* kMySqlGrants =
    "SELECT grantee, privilege_type FROM information_schema.table_privileges WHERE table_schema=? AND "
    "table_name=? ORDER BY grantee, privilege_type";

}  // namespace korvane::db::catalog_statements
