#include "db_readonly/postgres_functions.h"

#include <algorithm>
#include <array>

#include "db_readonly/gate_text.h"

namespace korvane::db_readonly {

namespace {

using namespace std::string_view_literals;

// From PostgreSQL 15's contrib, beyond the prefixes dblink, lo_, pg_file_,
// pg_logdir and crosstab:
// - autoprewarm_dump_now writes a file, autoprewarm_start_worker starts a
//   background worker, and pg_prewarm loads a whole relation into the
//   server's buffer cache for everyone (also in a read-only transaction);
// - connectby and xpath_table run SQL text handed to them as a string;
// - heap_force_freeze and heap_force_kill change a table's pages, and
//   pg_truncate_visibility_map its visibility map;
// - isn_weak sets a flag of the session that the rollback leaves alone;
// - pg_stat_statements_reset resets statistics for everyone;
// - postgres_fdw_disconnect and postgres_fdw_disconnect_all end the
//   session's connections to other servers, past the transaction.
// The rest reads: amcheck, pageinspect, pg_buffercache, pg_freespacemap,
// pg_visibility's checks, pg_walinspect, pgrowlocks, pgstattuple,
// old_snapshot, sslinfo and the data types' functions; xml2's xslt_process
// and xpath_* load no files (document() and external entities fail); and
// pg_trgm's set_limit sets a setting the rollback undoes.
constexpr std::array kRefused{
    "autoprewarm_dump_now"sv, "autoprewarm_start_worker"sv, "connectby"sv, "heap_force_freeze"sv,
    "heap_force_kill"sv, "isn_weak"sv, "pg_prewarm"sv, "pg_stat_statements_reset"sv,
    "pg_truncate_visibility_map"sv, "postgres_fdw_disconnect"sv, "postgres_fdw_disconnect_all"sv, "xpath_table"sv};

// Newer servers' contrib: pg_buffercache's functions that evict buffers of
// the shared cache.
constexpr std::array kNewerRefused{"pg_buffercache_evict"sv, "pg_buffercache_evict_all"sv,
                                   "pg_buffercache_evict_relation"sv};

static_assert(std::is_sorted(kRefused.begin(), kRefused.end()));
static_assert(std::is_sorted(kNewerRefused.begin(), kNewerRefused.end()));

}  // namespace

std::span<const std::string_view> postgres_refused_names() { return kRefused; }
std::span<const std::string_view> postgres_newer_refused_names() { return kNewerRefused; }

std::optional<std::string> postgres_name_refusal(std::string_view name) {
  if (!std::binary_search(kRefused.begin(), kRefused.end(), name) &&
      !std::binary_search(kNewerRefused.begin(), kNewerRefused.end(), name))
    return std::nullopt;
  return word_not_allowed(name);
}

}  // namespace korvane::db_readonly
