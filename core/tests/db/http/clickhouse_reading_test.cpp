// The read-only gate's ClickHouse reader held to the installed server's own
// reading: the server names a call of a function it does not know in its
// error ("Unknown function kvprobe"), so each hard text that calls kvprobe
// must show the reader that call.
#include <gtest/gtest.h>

#include <string>

#include "db/db_calls.h"
#include "db/reader_calls.h"
#include "db/http/clickhouse_program.h"
#include "db/servers.h"

namespace korvane::test {
namespace {

TEST(ClickHouseReading, TheReaderSeesEveryCallTheServerNames) {
  OpenedConnection c("ch-reading", clickhouse_args(running->port()));
  const std::string texts[] = {
      "select kvprobe(1)",
      "select `kvprobe`(1)",
      "select \"kvprobe\"(1)",
      "select kvprobe (1), -kvprobe(2), 1-kvprobe(3)",
      "select 'it''s', 'a\\'', kvprobe(1)",
      "select 'a\\\\', kvprobe(1)",
      "select 1 as `a\\``, 2 as \"b\\\"\", kvprobe(1)",
      "select 1 as `a``b`, kvprobe(1)",
      "select 0x1f + kvprobe(1), 1e3 + kvprobe(2), .5 + kvprobe(3), 0x1p4 + kvprobe(4)",
      "select [kvprobe(1)], (1, kvprobe(2)), tuple(1).1 + kvprobe(3)",
      "select arrayMap(x -> kvprobe(x), [1])",
      "select 1 from system.one where kvprobe(dummy)",
      // white space past ASCII: newer servers read it as such
      "select 1\xC2\xA0+\xC2\xA0kvprobe(1)",
      "select 1 settings max_threads = 1",
      "select kvprobe(1) settings max_threads = 1",
      "select 1 -- x\n, kvprobe(1)",
      "select 1 /* x */, kvprobe(1)",
  };
  size_t named = 0;
  for (const auto& text : texts) {
    auto error = db_query(c.id, text).error;
    if (error.find("nknown function kvprobe") == std::string::npos) continue;
    ++named;
    EXPECT_TRUE(reader_sees_call(db_readonly::DbDialect::ClickHouse, text, "kvprobe")) << text << "\n"
                                                                                       << error;
  }
  // The installed server reads all but the row of Unicode white space and
  // the one without a call: the rows are its reading.
  EXPECT_EQ(named, std::size(texts) - 2);
}

}  // namespace
}  // namespace korvane::test
