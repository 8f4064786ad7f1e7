// The lists behind mysql_builtin_names.h. The installed server's lists were
// read from it (information_schema.SQL_FUNCTIONS and KEYWORDS, and every name
// the server program holds, called with none to three arguments: a name the
// server does not resolve answers "FUNCTION db.name does not exist"); the
// tests hold them to the server that runs there.
#include "db_readonly/mysql_builtin_names.h"

#include <algorithm>
#include <iterator>

namespace korvane::db_readonly::mysql_names {

namespace {

using namespace std::string_view_literals;

// Plain arrays: a std::array this long is past what clang lets its deduction
// guide's fold expression hold.

// Also the geometry functions and their names without ST_ (AsText, X, Point, …).
constexpr std::string_view kInstalledFunctions[]{
  "abs"sv, "acos"sv, "add_months"sv, "adddate"sv, "addtime"sv, "aes_decrypt"sv, "aes_encrypt"sv, "area"sv,
  "asbinary"sv, "asin"sv, "astext"sv, "aswkb"sv, "aswkt"sv, "atan"sv, "atan2"sv, "benchmark"sv, "bin"sv,
  "binlog_gtid_pos"sv, "bit_and"sv, "bit_count"sv, "bit_length"sv, "bit_or"sv, "bit_xor"sv, "boundary"sv,
  "buffer"sv, "cast"sv, "ceil"sv, "ceiling"sv, "centroid"sv, "char_length"sv, "character_length"sv, "chr"sv,
  "coercibility"sv, "column_exists"sv, "column_json"sv, "column_list"sv, "compress"sv, "concat"sv,
  "concat_operator_oracle"sv, "concat_ws"sv, "connection_id"sv, "conv"sv, "convert_tz"sv, "convexhull"sv, "cos"sv,
  "cot"sv, "count"sv, "crc32"sv, "crc32c"sv, "crosses"sv, "cume_dist"sv, "curdate"sv, "curtime"sv, "date_add"sv,
  "date_format"sv, "date_sub"sv, "datediff"sv, "dayname"sv, "dayofmonth"sv, "dayofweek"sv, "dayofyear"sv,
  "decode"sv, "decode_histogram"sv, "decode_oracle"sv, "degrees"sv, "dense_rank"sv, "des_decrypt"sv,
  "des_encrypt"sv, "dimension"sv, "disjoint"sv, "elt"sv, "encode"sv, "encrypt"sv, "endpoint"sv, "envelope"sv,
  "equals"sv, "exp"sv, "export_set"sv, "exteriorring"sv, "extract"sv, "extractvalue"sv, "field"sv, "find_in_set"sv,
  "first_value"sv, "floor"sv, "found_rows"sv, "from_base64"sv, "from_days"sv, "from_unixtime"sv,
  "geomcollfromtext"sv, "geomcollfromwkb"sv, "geometrycollection"sv, "geometrycollectionfromtext"sv,
  "geometrycollectionfromwkb"sv, "geometryfromtext"sv, "geometryfromwkb"sv, "geometryn"sv, "geometrytype"sv,
  "geomfromtext"sv, "geomfromwkb"sv, "get_lock"sv, "glength"sv, "greatest"sv, "group_concat"sv, "hex"sv,
  "ifnull"sv, "inet6_aton"sv, "inet6_ntoa"sv, "inet_aton"sv, "inet_ntoa"sv, "instr"sv, "interiorringn"sv,
  "intersects"sv, "is_free_lock"sv, "is_ipv4"sv, "is_ipv4_compat"sv, "is_ipv4_mapped"sv, "is_ipv6"sv,
  "is_used_lock"sv, "isclosed"sv, "isempty"sv, "isnull"sv, "isring"sv, "issimple"sv, "json_array"sv,
  "json_array_append"sv, "json_array_insert"sv, "json_arrayagg"sv, "json_compact"sv, "json_contains"sv,
  "json_contains_path"sv, "json_depth"sv, "json_detailed"sv, "json_equals"sv, "json_exists"sv, "json_extract"sv,
  "json_insert"sv, "json_keys"sv, "json_length"sv, "json_loose"sv, "json_merge"sv, "json_merge_patch"sv,
  "json_merge_preserve"sv, "json_normalize"sv, "json_object"sv, "json_objectagg"sv, "json_overlaps"sv,
  "json_pretty"sv, "json_query"sv, "json_quote"sv, "json_remove"sv, "json_replace"sv, "json_search"sv,
  "json_set"sv, "json_type"sv, "json_unquote"sv, "json_valid"sv, "json_value"sv, "lag"sv, "last_day"sv,
  "last_insert_id"sv, "lcase"sv, "lead"sv, "least"sv, "length"sv, "lengthb"sv, "linefromtext"sv, "linefromwkb"sv,
  "linestring"sv, "linestringfromtext"sv, "linestringfromwkb"sv, "ln"sv, "load_file"sv, "locate"sv, "log"sv,
  "log10"sv, "log2"sv, "lower"sv, "lpad"sv, "lpad_oracle"sv, "ltrim"sv, "ltrim_oracle"sv, "make_set"sv,
  "makedate"sv, "maketime"sv, "master_gtid_wait"sv, "master_pos_wait"sv, "max"sv, "mbrcontains"sv, "mbrdisjoint"sv,
  "mbrequal"sv, "mbrequals"sv, "mbrintersects"sv, "mbroverlaps"sv, "mbrtouches"sv, "mbrwithin"sv, "md5"sv,
  "median"sv, "mid"sv, "min"sv, "mlinefromtext"sv, "mlinefromwkb"sv, "monthname"sv, "mpointfromtext"sv,
  "mpointfromwkb"sv, "mpolyfromtext"sv, "mpolyfromwkb"sv, "multilinestring"sv, "multilinestringfromtext"sv,
  "multilinestringfromwkb"sv, "multipoint"sv, "multipointfromtext"sv, "multipointfromwkb"sv, "multipolygon"sv,
  "multipolygonfromtext"sv, "multipolygonfromwkb"sv, "name_const"sv, "natural_sort_key"sv, "now"sv, "nth_value"sv,
  "ntile"sv, "nullif"sv, "numgeometries"sv, "numinteriorrings"sv, "numpoints"sv, "nvl"sv, "nvl2"sv, "oct"sv,
  "octet_length"sv, "ord"sv, "percent_rank"sv, "percentile_cont"sv, "percentile_disc"sv, "period_add"sv,
  "period_diff"sv, "pi"sv, "point"sv, "pointfromtext"sv, "pointfromwkb"sv, "pointn"sv, "pointonsurface"sv,
  "polyfromtext"sv, "polyfromwkb"sv, "polygon"sv, "polygonfromtext"sv, "polygonfromwkb"sv, "position"sv, "pow"sv,
  "power"sv, "quote"sv, "radians"sv, "rand"sv, "random_bytes"sv, "rank"sv, "regexp_instr"sv, "regexp_replace"sv,
  "regexp_substr"sv, "release_all_locks"sv, "release_lock"sv, "replace_oracle"sv, "round"sv, "rpad"sv,
  "rpad_oracle"sv, "rtrim"sv, "rtrim_oracle"sv, "sec_to_time"sv, "session_user"sv, "sformat"sv, "sha"sv, "sha1"sv,
  "sha2"sv, "sign"sv, "sin"sv, "sleep"sv, "soundex"sv, "space"sv, "sqrt"sv, "srid"sv, "st_area"sv, "st_asbinary"sv,
  "st_asgeojson"sv, "st_astext"sv, "st_aswkb"sv, "st_aswkt"sv, "st_boundary"sv, "st_buffer"sv, "st_centroid"sv,
  "st_contains"sv, "st_convexhull"sv, "st_crosses"sv, "st_difference"sv, "st_dimension"sv, "st_disjoint"sv,
  "st_distance"sv, "st_distance_sphere"sv, "st_endpoint"sv, "st_envelope"sv, "st_equals"sv, "st_exteriorring"sv,
  "st_geomcollfromtext"sv, "st_geomcollfromwkb"sv, "st_geometrycollectionfromtext"sv,
  "st_geometrycollectionfromwkb"sv, "st_geometryfromtext"sv, "st_geometryfromwkb"sv, "st_geometryn"sv,
  "st_geometrytype"sv, "st_geomfromgeojson"sv, "st_geomfromtext"sv, "st_geomfromwkb"sv, "st_interiorringn"sv,
  "st_intersection"sv, "st_intersects"sv, "st_isclosed"sv, "st_isempty"sv, "st_isring"sv, "st_issimple"sv,
  "st_length"sv, "st_linefromtext"sv, "st_linefromwkb"sv, "st_linestringfromtext"sv, "st_linestringfromwkb"sv,
  "st_mlinefromtext"sv, "st_mlinefromwkb"sv, "st_mpointfromtext"sv, "st_mpointfromwkb"sv, "st_mpolyfromtext"sv,
  "st_mpolyfromwkb"sv, "st_multilinestringfromtext"sv, "st_multilinestringfromwkb"sv, "st_multipointfromtext"sv,
  "st_multipointfromwkb"sv, "st_multipolygonfromtext"sv, "st_multipolygonfromwkb"sv, "st_numgeometries"sv,
  "st_numinteriorrings"sv, "st_numpoints"sv, "st_overlaps"sv, "st_pointfromtext"sv, "st_pointfromwkb"sv,
  "st_pointn"sv, "st_pointonsurface"sv, "st_polyfromtext"sv, "st_polyfromwkb"sv, "st_polygonfromtext"sv,
  "st_polygonfromwkb"sv, "st_relate"sv, "st_srid"sv, "st_startpoint"sv, "st_symdifference"sv, "st_touches"sv,
  "st_union"sv, "st_within"sv, "st_x"sv, "st_y"sv, "startpoint"sv, "std"sv, "stddev"sv, "stddev_pop"sv,
  "stddev_samp"sv, "str_to_date"sv, "strcmp"sv, "subdate"sv, "substr"sv, "substr_oracle"sv, "substring"sv,
  "substring_index"sv, "subtime"sv, "sum"sv, "sys_guid"sv, "system_user"sv, "tan"sv, "time_format"sv,
  "time_to_sec"sv, "timediff"sv, "to_base64"sv, "to_char"sv, "to_days"sv, "to_seconds"sv, "touches"sv, "trim"sv,
  "trim_oracle"sv, "ucase"sv, "uncompress"sv, "uncompressed_length"sv, "unhex"sv, "unix_timestamp"sv,
  "updatexml"sv, "upper"sv, "uuid"sv, "uuid_short"sv, "var_pop"sv, "var_samp"sv, "variance"sv, "version"sv,
  "weekday"sv, "weekofyear"sv, "wsrep_last_seen_gtid"sv, "wsrep_last_written_gtid"sv,
  "wsrep_sync_wait_upto_gtid"sv, "x"sv, "y"sv, "yearweek"sv};

// MySQL 8 and 9: ANY_VALUE, the UUID and GTID helpers, statement digests,
// performance-schema helpers, the geohash and further ST_ functions, vectors;
// MariaDB 11: JSON_ARRAY_INTERSECT and its kin, KDF, VEC_*, UUID_V4/V7.
constexpr std::string_view kNewerFunctions[]{
  "any_value"sv, "bin_to_uuid"sv, "format_bytes"sv, "format_pico_time"sv, "from_vector"sv, "geomcollection"sv,
  "grouping"sv, "gtid_subset"sv, "gtid_subtract"sv, "icu_version"sv, "is_uuid"sv, "json_array_intersect"sv,
  "json_key_value"sv, "json_object_filter_keys"sv, "json_object_to_array"sv, "json_schema_valid"sv,
  "json_schema_validation_report"sv, "json_storage_free"sv, "json_storage_size"sv, "kdf"sv, "mbrcoveredby"sv,
  "mbrcovers"sv, "ps_current_thread_id"sv, "ps_thread_id"sv, "regexp_like"sv, "roles_graphml"sv,
  "source_pos_wait"sv, "st_buffer_strategy"sv, "st_collect"sv, "st_frechetdistance"sv, "st_geohash"sv,
  "st_geomcollfromtxt"sv, "st_hausdorffdistance"sv, "st_isvalid"sv, "st_latfromgeohash"sv, "st_latitude"sv,
  "st_lineinterpolatepoint"sv, "st_lineinterpolatepoints"sv, "st_longfromgeohash"sv, "st_longitude"sv,
  "st_makeenvelope"sv, "st_numinteriorring"sv, "st_pointatdistance"sv, "st_pointfromgeohash"sv, "st_simplify"sv,
  "st_swapxy"sv, "st_transform"sv, "st_validate"sv, "statement_digest"sv, "statement_digest_text"sv,
  "string_to_vector"sv, "to_vector"sv, "uuid_to_bin"sv, "uuid_v4"sv, "uuid_v7"sv, "validate_password_strength"sv,
  "vec_distance"sv, "vec_distance_cosine"sv, "vec_distance_euclidean"sv, "vec_fromtext"sv, "vec_totext"sv,
  "vector_dim"sv, "vector_to_string"sv, "wait_for_executed_gtid_set"sv, "wait_until_sql_thread_after_gtids"sv};

// LATERAL and MEMBER (MEMBER OF (…)) are MySQL 8's.
constexpr std::string_view kGrammarWords[]{
  "!="sv, "&&"sv, "<<"sv, "<="sv, "<=>"sv, "<>"sv, ">="sv, ">>"sv, "accessible"sv, "account"sv, "action"sv,
  "add"sv, "admin"sv, "after"sv, "against"sv, "aggregate"sv, "algorithm"sv, "all"sv, "alter"sv, "always"sv,
  "analyze"sv, "and"sv, "any"sv, "as"sv, "asc"sv, "ascii"sv, "asensitive"sv, "at"sv, "atomic"sv, "authors"sv,
  "auto"sv, "auto_increment"sv, "autoextend_size"sv, "avg"sv, "avg_row_length"sv, "backup"sv, "before"sv,
  "begin"sv, "between"sv, "bigint"sv, "binary"sv, "binlog"sv, "bit"sv, "blob"sv, "block"sv, "body"sv, "bool"sv,
  "boolean"sv, "both"sv, "btree"sv, "by"sv, "byte"sv, "cache"sv, "call"sv, "cascade"sv, "cascaded"sv, "case"sv,
  "catalog_name"sv, "chain"sv, "change"sv, "changed"sv, "channel"sv, "char"sv, "character"sv, "charset"sv,
  "check"sv, "checkpoint"sv, "checksum"sv, "cipher"sv, "class_origin"sv, "client"sv, "clob"sv, "close"sv,
  "coalesce"sv, "code"sv, "collate"sv, "collation"sv, "column"sv, "column_add"sv, "column_check"sv,
  "column_create"sv, "column_delete"sv, "column_get"sv, "column_name"sv, "columns"sv, "comment"sv, "commit"sv,
  "committed"sv, "compact"sv, "completion"sv, "compressed"sv, "concurrent"sv, "condition"sv, "connection"sv,
  "consistent"sv, "constraint"sv, "constraint_catalog"sv, "constraint_name"sv, "constraint_schema"sv, "contains"sv,
  "context"sv, "continue"sv, "contributors"sv, "convert"sv, "cpu"sv, "create"sv, "cross"sv, "cube"sv, "current"sv,
  "current_date"sv, "current_pos"sv, "current_role"sv, "current_time"sv, "current_timestamp"sv, "current_user"sv,
  "cursor"sv, "cursor_name"sv, "cycle"sv, "data"sv, "database"sv, "databases"sv, "datafile"sv, "date"sv,
  "datetime"sv, "day"sv, "day_hour"sv, "day_microsecond"sv, "day_minute"sv, "day_second"sv, "deallocate"sv,
  "dec"sv, "decimal"sv, "declare"sv, "default"sv, "definer"sv, "delay_key_write"sv, "delayed"sv, "delete"sv,
  "delete_domain_id"sv, "des_key_file"sv, "desc"sv, "describe"sv, "deterministic"sv, "diagnostics"sv,
  "directory"sv, "disable"sv, "discard"sv, "disk"sv, "distinct"sv, "distinctrow"sv, "div"sv, "do"sv,
  "do_domain_ids"sv, "double"sv, "drop"sv, "dual"sv, "dumpfile"sv, "duplicate"sv, "dynamic"sv, "each"sv, "else"sv,
  "elseif"sv, "elsif"sv, "empty"sv, "enable"sv, "enclosed"sv, "end"sv, "ends"sv, "engine"sv, "engines"sv, "enum"sv,
  "error"sv, "errors"sv, "escape"sv, "escaped"sv, "event"sv, "events"sv, "every"sv, "examined"sv, "except"sv,
  "exception"sv, "exchange"sv, "exclude"sv, "execute"sv, "exists"sv, "exit"sv, "expansion"sv, "expire"sv,
  "explain"sv, "export"sv, "extended"sv, "extent_size"sv, "false"sv, "fast"sv, "faults"sv, "federated"sv,
  "fetch"sv, "fields"sv, "file"sv, "first"sv, "fixed"sv, "float"sv, "float4"sv, "float8"sv, "flush"sv,
  "following"sv, "follows"sv, "for"sv, "force"sv, "foreign"sv, "format"sv, "found"sv, "from"sv, "full"sv,
  "fulltext"sv, "function"sv, "general"sv, "generated"sv, "get"sv, "get_format"sv, "global"sv, "goto"sv, "grant"sv,
  "grants"sv, "group"sv, "handler"sv, "hard"sv, "hash"sv, "having"sv, "help"sv, "high_priority"sv, "history"sv,
  "host"sv, "hosts"sv, "hour"sv, "hour_microsecond"sv, "hour_minute"sv, "hour_second"sv, "id"sv, "identified"sv,
  "if"sv, "ignore"sv, "ignore_domain_ids"sv, "ignore_server_ids"sv, "ignored"sv, "immediate"sv, "import"sv, "in"sv,
  "increment"sv, "index"sv, "indexes"sv, "infile"sv, "initial_size"sv, "inner"sv, "inout"sv, "insensitive"sv,
  "insert"sv, "insert_method"sv, "install"sv, "int"sv, "int1"sv, "int2"sv, "int3"sv, "int4"sv, "int8"sv,
  "integer"sv, "intersect"sv, "interval"sv, "into"sv, "invisible"sv, "invoker"sv, "io"sv, "io_thread"sv, "ipc"sv,
  "is"sv, "isolation"sv, "isopen"sv, "issuer"sv, "iterate"sv, "join"sv, "json"sv, "json_table"sv, "key"sv,
  "key_block_size"sv, "keys"sv, "kill"sv, "language"sv, "last"sv, "last_value"sv, "lastval"sv, "lateral"sv,
  "leading"sv, "leave"sv, "leaves"sv, "left"sv, "less"sv, "level"sv, "like"sv, "limit"sv, "linear"sv, "lines"sv,
  "list"sv, "load"sv, "local"sv, "localtime"sv, "localtimestamp"sv, "lock"sv, "locked"sv, "locks"sv, "logfile"sv,
  "logs"sv, "long"sv, "longblob"sv, "longtext"sv, "loop"sv, "low_priority"sv, "master"sv, "master_connect_retry"sv,
  "master_delay"sv, "master_demote_to_replica"sv, "master_demote_to_slave"sv, "master_gtid_pos"sv,
  "master_heartbeat_period"sv, "master_host"sv, "master_log_file"sv, "master_log_pos"sv, "master_password"sv,
  "master_port"sv, "master_server_id"sv, "master_ssl"sv, "master_ssl_ca"sv, "master_ssl_capath"sv,
  "master_ssl_cert"sv, "master_ssl_cipher"sv, "master_ssl_crl"sv, "master_ssl_crlpath"sv, "master_ssl_key"sv,
  "master_ssl_verify_server_cert"sv, "master_use_gtid"sv, "master_user"sv, "match"sv, "max_connections_per_hour"sv,
  "max_queries_per_hour"sv, "max_rows"sv, "max_size"sv, "max_statement_time"sv, "max_updates_per_hour"sv,
  "max_user_connections"sv, "maxvalue"sv, "medium"sv, "mediumblob"sv, "mediumint"sv, "mediumtext"sv, "member"sv,
  "memory"sv, "merge"sv, "message_text"sv, "microsecond"sv, "middleint"sv, "migrate"sv, "min_rows"sv, "minus"sv,
  "minute"sv, "minute_microsecond"sv, "minute_second"sv, "minvalue"sv, "mod"sv, "mode"sv, "modifies"sv, "modify"sv,
  "monitor"sv, "month"sv, "mutex"sv, "mysql"sv, "mysql_errno"sv, "name"sv, "names"sv, "national"sv, "natural"sv,
  "nchar"sv, "nested"sv, "never"sv, "next"sv, "nextval"sv, "no"sv, "no_wait"sv, "no_write_to_binlog"sv,
  "nocache"sv, "nocycle"sv, "nodegroup"sv, "nomaxvalue"sv, "nominvalue"sv, "none"sv, "not"sv, "notfound"sv,
  "nowait"sv, "null"sv, "number"sv, "numeric"sv, "nvarchar"sv, "of"sv, "offset"sv, "old_password"sv, "on"sv,
  "one"sv, "online"sv, "only"sv, "open"sv, "optimize"sv, "option"sv, "optionally"sv, "options"sv, "or"sv,
  "order"sv, "ordinality"sv, "others"sv, "out"sv, "outer"sv, "outfile"sv, "over"sv, "overlaps"sv, "owner"sv,
  "pack_keys"sv, "package"sv, "page"sv, "page_checksum"sv, "parse_vcol_expr"sv, "parser"sv, "partial"sv,
  "partition"sv, "partitioning"sv, "partitions"sv, "password"sv, "path"sv, "period"sv, "persistent"sv, "phase"sv,
  "plugin"sv, "plugins"sv, "port"sv, "portion"sv, "precedes"sv, "preceding"sv, "precision"sv, "prepare"sv,
  "preserve"sv, "prev"sv, "previous"sv, "primary"sv, "privileges"sv, "procedure"sv, "process"sv, "processlist"sv,
  "profile"sv, "profiles"sv, "proxy"sv, "purge"sv, "quarter"sv, "query"sv, "quick"sv, "raise"sv, "range"sv,
  "raw"sv, "read"sv, "read_only"sv, "read_write"sv, "reads"sv, "real"sv, "rebuild"sv, "recover"sv, "recursive"sv,
  "redo_buffer_size"sv, "redofile"sv, "redundant"sv, "ref_system_id"sv, "references"sv, "regexp"sv, "relay"sv,
  "relay_log_file"sv, "relay_log_pos"sv, "relay_thread"sv, "relaylog"sv, "release"sv, "reload"sv, "remove"sv,
  "rename"sv, "reorganize"sv, "repair"sv, "repeat"sv, "repeatable"sv, "replace"sv, "replay"sv, "replica"sv,
  "replica_pos"sv, "replicas"sv, "replication"sv, "require"sv, "reset"sv, "resignal"sv, "restart"sv, "restore"sv,
  "restrict"sv, "resume"sv, "return"sv, "returned_sqlstate"sv, "returning"sv, "returns"sv, "reuse"sv, "reverse"sv,
  "revoke"sv, "right"sv, "rlike"sv, "role"sv, "rollback"sv, "rollup"sv, "routine"sv, "row"sv, "row_count"sv,
  "row_format"sv, "row_number"sv, "rowcount"sv, "rownum"sv, "rows"sv, "rowtype"sv, "rtree"sv, "savepoint"sv,
  "schedule"sv, "schema"sv, "schema_name"sv, "schemas"sv, "second"sv, "second_microsecond"sv, "security"sv,
  "select"sv, "sensitive"sv, "separator"sv, "sequence"sv, "serial"sv, "serializable"sv, "server"sv, "session"sv,
  "set"sv, "setval"sv, "share"sv, "show"sv, "shutdown"sv, "signal"sv, "signed"sv, "simple"sv, "skip"sv, "slave"sv,
  "slave_pos"sv, "slaves"sv, "slow"sv, "smallint"sv, "snapshot"sv, "socket"sv, "soft"sv, "some"sv, "soname"sv,
  "sounds"sv, "source"sv, "spatial"sv, "specific"sv, "sql"sv, "sql_big_result"sv, "sql_buffer_result"sv,
  "sql_cache"sv, "sql_calc_found_rows"sv, "sql_no_cache"sv, "sql_small_result"sv, "sql_thread"sv, "sql_tsi_day"sv,
  "sql_tsi_hour"sv, "sql_tsi_minute"sv, "sql_tsi_month"sv, "sql_tsi_quarter"sv, "sql_tsi_second"sv,
  "sql_tsi_week"sv, "sql_tsi_year"sv, "sqlexception"sv, "sqlstate"sv, "sqlwarning"sv, "ssl"sv, "stage"sv,
  "start"sv, "starting"sv, "starts"sv, "statement"sv, "stats_auto_recalc"sv, "stats_persistent"sv,
  "stats_sample_pages"sv, "status"sv, "stop"sv, "storage"sv, "stored"sv, "straight_join"sv, "string"sv,
  "subclass_origin"sv, "subject"sv, "subpartition"sv, "subpartitions"sv, "super"sv, "suspend"sv, "swaps"sv,
  "switches"sv, "sysdate"sv, "system"sv, "system_time"sv, "table"sv, "table_checksum"sv, "table_name"sv,
  "tables"sv, "tablespace"sv, "temporary"sv, "temptable"sv, "terminated"sv, "text"sv, "than"sv, "then"sv,
  "threads"sv, "ties"sv, "time"sv, "timestamp"sv, "timestampadd"sv, "timestampdiff"sv, "tinyblob"sv, "tinyint"sv,
  "tinytext"sv, "to"sv, "trailing"sv, "transaction"sv, "transactional"sv, "trigger"sv, "triggers"sv, "true"sv,
  "truncate"sv, "type"sv, "unbounded"sv, "uncommitted"sv, "undefined"sv, "undo"sv, "undo_buffer_size"sv,
  "undofile"sv, "unicode"sv, "uninstall"sv, "union"sv, "unique"sv, "unknown"sv, "unlock"sv, "unsigned"sv,
  "until"sv, "update"sv, "upgrade"sv, "usage"sv, "use"sv, "use_frm"sv, "user"sv, "user_resources"sv, "using"sv,
  "utc_date"sv, "utc_time"sv, "utc_timestamp"sv, "value"sv, "values"sv, "varbinary"sv, "varchar"sv, "varchar2"sv,
  "varcharacter"sv, "variables"sv, "varying"sv, "versioning"sv, "via"sv, "view"sv, "virtual"sv, "visible"sv,
  "wait"sv, "warnings"sv, "week"sv, "weight_string"sv, "when"sv, "where"sv, "while"sv, "window"sv, "with"sv,
  "within"sv, "without"sv, "work"sv, "wrapper"sv, "write"sv, "x509"sv, "xa"sv, "xml"sv, "xor"sv, "year"sv,
  "year_month"sv, "zerofill"sv, "||"sv};

// listed() searches these arrays with std::binary_search, which needs them sorted; these checks
// run at compile time, so an entry added out of place stops the build instead of making lookups
// miss. The order is plain byte order of std::string_view. '_' sorts below every lower-case
// letter, so "json_array" < "json_array_append" < "json_arrayagg", and a name that is a prefix of
// another comes first, as "bin" before "binlog_gtid_pos".
static_assert(std::is_sorted(std::begin(kInstalledFunctions), std::end(kInstalledFunctions)));
// A separate assertion for each array makes a failure point at the one list that is out of order.
static_assert(std::is_sorted(std::begin(kNewerFunctions), std::end(kNewerFunctions)));
// The operator words sort by byte value too. '!', '&', '<' and '>' all come before the letters, so
// they open the list, and '|' comes after 'z', so "||" closes it. Among them, "<<" < "<=" because
// '<' is below '=', "<=" < "<=>" because a prefix comes first, and "<=>" < "<>" because '=' is
// below '>'.
static_assert(std::is_sorted(std::begin(kGrammarWords), std::end(kGrammarWords)));

// A name matches only if it is byte for byte equal to an entry. Every entry is lower-case, so
// "ABS" or "Abs" is not found, and the caller must fold case before asking. The span can be any of
// the three arrays, since each converts to std::span<const std::string_view> without a copy.
bool listed(std::span<const std::string_view> list, std::string_view name) {
  // The search compares only with std::string_view's operator<, which is the order the static
  // assertions check, so the search and the assertions cannot disagree. A hit takes about log2 of
  // the list's length comparisons.
  return std::binary_search(list.begin(), list.end(), name);
}

}  // namespace

// The span views the namespace-scope constexpr array itself, so it stays valid for the whole run.
// Its length follows the array, so adding an entry needs no other change.
std::span<const std::string_view> installed_functions() { return kInstalledFunctions; }
// Kept apart from the installed list, so each list can be compared on its own with the names a
// running server reports.
std::span<const std::string_view> newer_functions() { return kNewerFunctions; }
// Also holds the operator symbols, so a caller iterating this span gets both words and symbols.
std::span<const std::string_view> grammar_words() { return kGrammarWords; }

// The three lists are searched in turn and the first hit answers true, so a name listed more than
// once still counts once. For example, "abs" is found in the installed list, "st_collect" only in
// the newer one, and "lateral" or "<=>" in the grammar words. "ABS" is in none of them and gives
// false.
bool is_server_name(std::string_view name) {
  return listed(kInstalledFunctions, name) || listed(kNewerFunctions, name) || listed(kGrammarWords, name);
}

}  // namespace korvane::db_readonly::mysql_names
