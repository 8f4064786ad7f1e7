#include "db_readonly/clickhouse_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace korvane::db_readonly {

namespace {

using namespace std::string_view_literals;

// The installed server's settings (system.settings) that limit a read
// (max_* and their *_overflow_mode, speeds, timeouts), shape its output
// (output_format_*, format_csv_*, extremes, totals, HTTP compression and
// progress headers) or tune how it reads (threads, blocks, caches, joins,
// distributed reads, MergeTree reads). Left out, among others: compile,
// compile_expressions and min_count_to_compile (the server writes code
// into its data folder and runs a compiler through a shell); log_* (rows
// in the query log); the *_for_user and *_for_all_queries/_all_users
// limits (they raise trackers shared with other queries); priority
// (pauses other queries); replace_running_query (cancels another query);
// format_schema (reads a file of the server); insert_*, input_format_*,
// DDL, replication and start-up settings, which no read needs.
constexpr std::array kReadSettings{
    "add_http_cors_header"sv, "aggregation_memory_efficient_merge_threads"sv, "asterisk_left_columns_only"sv,
    "connect_timeout"sv, "connect_timeout_with_failover_ms"sv, "connections_with_failover_max_tries"sv,
    "count_distinct_implementation"sv, "decimal_check_overflow"sv, "distinct_overflow_mode"sv,
    "distributed_aggregation_memory_efficient"sv, "distributed_group_by_no_merge"sv, "distributed_product_mode"sv,
    "empty_result_for_aggregation_by_empty_set"sv, "enable_http_compression"sv,
    "enable_optimize_predicate_expression"sv, "extremes"sv, "fallback_to_stale_replicas_for_distributed_queries"sv,
    "force_index_by_date"sv, "force_primary_key"sv, "format_csv_allow_double_quotes"sv,
    "format_csv_allow_single_quotes"sv, "format_csv_delimiter"sv, "group_by_overflow_mode"sv,
    "group_by_two_level_threshold"sv, "group_by_two_level_threshold_bytes"sv, "http_connection_timeout"sv,
    "http_headers_progress_interval_ms"sv, "http_receive_timeout"sv, "http_send_timeout"sv,
    "http_zlib_compression_level"sv, "interactive_delay"sv, "join_default_strictness"sv, "join_overflow_mode"sv,
    "join_use_nulls"sv, "load_balancing"sv, "low_cardinality_allow_in_native_format"sv, "max_ast_depth"sv,
    "max_ast_elements"sv, "max_block_size"sv, "max_bytes_before_external_group_by"sv,
    "max_bytes_before_external_sort"sv, "max_bytes_before_remerge_sort"sv, "max_bytes_in_distinct"sv,
    "max_bytes_in_join"sv, "max_bytes_in_set"sv, "max_bytes_to_read"sv, "max_bytes_to_sort"sv,
    "max_bytes_to_transfer"sv, "max_columns_to_read"sv, "max_concurrent_queries_for_user"sv,
    "max_distributed_connections"sv, "max_execution_time"sv, "max_expanded_ast_elements"sv, "max_memory_usage"sv,
    "max_network_bandwidth"sv, "max_network_bytes"sv, "max_parallel_replicas"sv, "max_pipeline_depth"sv,
    "max_query_size"sv, "max_read_buffer_size"sv, "max_replica_delay_for_distributed_queries"sv,
    "max_result_bytes"sv, "max_result_rows"sv, "max_rows_in_distinct"sv, "max_rows_in_join"sv, "max_rows_in_set"sv,
    "max_rows_to_group_by"sv, "max_rows_to_read"sv, "max_rows_to_sort"sv, "max_rows_to_transfer"sv,
    "max_streams_to_max_threads_ratio"sv, "max_subquery_depth"sv, "max_temporary_columns"sv,
    "max_temporary_non_const_columns"sv, "max_threads"sv, "merge_tree_coarse_index_granularity"sv,
    "merge_tree_max_rows_to_use_cache"sv, "merge_tree_min_rows_for_concurrent_read"sv,
    "merge_tree_min_rows_for_seek"sv, "merge_tree_uniform_read_distribution"sv, "min_bytes_to_use_direct_io"sv,
    "min_execution_speed"sv, "network_compression_method"sv, "network_zstd_compression_level"sv,
    "optimize_min_equality_disjunction_chain_length"sv, "optimize_move_to_prewhere"sv,
    "output_format_json_escape_forward_slashes"sv, "output_format_json_quote_64bit_integers"sv,
    "output_format_json_quote_denormals"sv, "output_format_pretty_color"sv,
    "output_format_pretty_max_column_pad_width"sv, "output_format_pretty_max_rows"sv,
    "output_format_write_statistics"sv, "parallel_replica_offset"sv, "parallel_replicas_count"sv,
    "poll_interval"sv, "prefer_localhost_replica"sv, "preferred_block_size_bytes"sv,
    "preferred_max_column_in_block_size_bytes"sv, "queue_max_wait_ms"sv, "read_backoff_max_throughput"sv,
    "read_backoff_min_events"sv, "read_backoff_min_interval_between_events_ms"sv, "read_backoff_min_latency_ms"sv,
    "read_overflow_mode"sv, "receive_timeout"sv, "result_overflow_mode"sv, "select_sequential_consistency"sv,
    "send_progress_in_http_headers"sv, "send_timeout"sv, "set_overflow_mode"sv, "skip_unavailable_shards"sv,
    "sort_overflow_mode"sv, "table_function_remote_max_addresses"sv, "tcp_keep_alive_timeout"sv,
    "timeout_before_checking_execution_speed"sv, "timeout_overflow_mode"sv, "totals_auto_threshold"sv,
    "totals_mode"sv, "transfer_overflow_mode"sv, "use_client_time_zone"sv, "use_index_for_in_with_subqueries"sv,
    "use_uncompressed_cache"sv};

// The same kinds of settings that newer servers document.
constexpr std::array kNewerReadSettings{
    "connect_timeout_with_failover_secure_ms"sv, "date_time_output_format"sv, "format_csv_null_representation"sv,
    "format_custom_escaping_rule"sv, "format_custom_field_delimiter"sv, "format_custom_result_after_delimiter"sv,
    "format_custom_result_before_delimiter"sv, "format_custom_row_after_delimiter"sv,
    "format_custom_row_before_delimiter"sv, "format_custom_row_between_delimiter"sv,
    "format_tsv_null_representation"sv, "join_algorithm"sv, "limit"sv, "max_analyze_depth"sv,
    "max_bytes_to_read_leaf"sv, "max_estimated_execution_time"sv, "max_execution_speed"sv,
    "max_execution_speed_bytes"sv, "max_execution_time_leaf"sv, "max_final_threads"sv, "max_parser_depth"sv,
    "max_partitions_to_read"sv, "max_rows_to_read_leaf"sv, "max_temporary_data_on_disk_size_for_query"sv,
    "min_execution_speed_bytes"sv, "offset"sv, "output_format_arrow_low_cardinality_as_dictionary"sv,
    "output_format_avro_codec"sv, "output_format_avro_sync_interval"sv, "output_format_csv_crlf_end_of_line"sv,
    "output_format_decimal_trailing_zeros"sv, "output_format_json_array_of_rows"sv,
    "output_format_json_named_tuples_as_objects"sv, "output_format_json_quote_64bit_floats"sv,
    "output_format_json_quote_decimals"sv, "output_format_json_validate_utf8"sv,
    "output_format_markdown_escape_special_characters"sv, "output_format_parquet_row_group_size"sv,
    "output_format_pretty_grid_charset"sv, "output_format_pretty_max_value_width"sv,
    "output_format_pretty_row_numbers"sv, "output_format_tsv_crlf_end_of_line"sv, "read_overflow_mode_leaf"sv,
    "session_timezone"sv, "timeout_overflow_mode_leaf"sv};

static_assert(std::is_sorted(kReadSettings.begin(), kReadSettings.end()));
static_assert(std::is_sorted(kNewerReadSettings.begin(), kNewerReadSettings.end()));

// Functions that connect to another host when given one: hasColumnInTable
// takes a host (and a user and password) before its database, table and
// column, and asks that server over the native protocol with the user's
// password, and catboostEvaluate loads the model file at the path it is
// given. Table functions that reach past the server are refused with the
// table functions (clickhouse_tables.h).
struct OutsideCall {
  std::string_view name;     // lowercase
  std::string_view spelled;  // as the server spells it
  size_t min_arguments;      // the forms with at least this many reach out
  std::string_view reaches;
};
constexpr std::array kOutsideCalls{
    OutsideCall{"catboostevaluate"sv, "catboostEvaluate"sv, 0, "reads a file of the server"sv},
    OutsideCall{"hascolumnintable"sv, "hasColumnInTable"sv, 4, "with a host connects to that host"sv},
};

}  // namespace

std::span<const std::string_view> clickhouse_read_settings() { return kReadSettings; }
std::span<const std::string_view> clickhouse_newer_read_settings() { return kNewerReadSettings; }

std::optional<std::string> clickhouse_setting_refusal(std::string_view name) {
  if (std::binary_search(kReadSettings.begin(), kReadSettings.end(), name) ||
      std::binary_search(kNewerReadSettings.begin(), kNewerReadSettings.end(), name))
    return std::nullopt;
  return fmt::format("setting `{}` does more than limit or format a read — not allowed in read-only mode", name);
}

std::optional<std::string> clickhouse_call_refusal(std::string_view name, size_t argument_count) {
  for (const OutsideCall& call : kOutsideCalls)
    if (name == call.name && argument_count >= call.min_arguments)
      return fmt::format("`{}` {} — not allowed in read-only mode", call.spelled, call.reaches);
  return std::nullopt;
}

}  // namespace korvane::db_readonly
