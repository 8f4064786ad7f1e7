// A statement or console command sent through a read-only connection: every
// dialect's gate, and the key-value, search and broker consoles', must
// decide without fault.
#include <string>
#include <string_view>
#include <vector>

#include "db/http/elastic_command.h"
#include "db_readonly/guard.h"
#include "unicode_text.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto dialect : {db_readonly::DbDialect::Postgres, db_readonly::DbDialect::MySql, db_readonly::DbDialect::Sqlite,
                       db_readonly::DbDialect::D1, db_readonly::DbDialect::Mssql, db_readonly::DbDialect::ClickHouse,
                       db_readonly::DbDialect::Cassandra, db_readonly::DbDialect::Influx}) {
    (void)db_readonly::check_sql(dialect, text);
  }
  // The console's command, split into its words at spaces.
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    tokens.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  (void)db_readonly::check_redis_command(tokens);
  // The search console parses the line before its gate sees the command.
  if (auto command = db::parse_search_command(text)) (void)db_readonly::check_search_command(*command);
  (void)db_readonly::check_broker_command(split_first_word(text).first);
  return 0;
}
