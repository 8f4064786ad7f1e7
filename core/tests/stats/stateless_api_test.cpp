// The statistics functions that need no session, through the exports.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "run_dir.h"
#include "support/fake_gui.h"
#include "system_stats/generic.h"

namespace korvane {
namespace {

using test::call;
using test::Reply;
using test::wire_text;

// mkstemp replaces the XXXXXX in path in place, and the quoted result is handed to /bin/sh. Output
// is read until fread returns 0, and the file is removed afterwards.
std::string run_script(const std::string& script) {
  std::string path = (test_support::run_dir() / "script-XXXXXX").string();
  int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  close(fd);
  std::string output;
  FILE* run = popen(("/bin/sh '" + path + "'").c_str(), "r");
  char buf[4096];
  size_t n;
  while (run && (n = fread(buf, 1, sizeof buf, run)) > 0) output.append(buf, n);
  if (run) pclose(run);
  unlink(path.c_str());
  return output;
}

// Each unit is 1024 of the one before, shown with one decimal. The unit is chosen before rounding,
// so 1048575 stays 1024.0 KB. TB is the largest unit, so 2^64 − 1 shows as 2^24 = 16777216.0 TB.
TEST(StatsFormat, Bytes) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1280, "1.2 KB"},  // exactly 1.25: the even digit
      {1792, "1.8 KB"},  // exactly 1.75: the even digit
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"},
      {1099511627776, "1.0 TB"},
      {1125899906842624, "1024.0 TB"},
      {std::numeric_limits<uint64_t>::max(), "16777216.0 TB"},
  };
  for (auto [n, want] : cases) {
    Reply r = call([&](DartPort p) { wire_korvane_api_format_bytes(p, n); });
    EXPECT_EQ(r.kind, 0);
    EXPECT_EQ(r.payload.s, want) << n;
  }
}

TEST(StatsFormat, Rates) {
  // 5 << 20 is 5242880 bytes, which is exactly 5 MB.
  const std::pair<uint64_t, const char*> cases[] = {{10, "10 B/s"}, {2048, "2.0 KB/s"}, {5 << 20, "5.0 MB/s"}};
  for (auto [n, want] : cases) {
    Reply r = call([&](DartPort p) { wire_korvane_api_format_rate(p, n); });
    EXPECT_EQ(r.payload.s, want) << n;
  }
}

// Seconds are dropped, not rounded, and hours and days appear only once reached. For example,
// 90061 = 86400 + 3600 + 60 + 1 shows as 1d 1h 1m.
TEST(StatsFormat, Uptimes) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0m"},        {59, "0m"},          {3599, "59m"},           {3600, "1h 0m"},
      {3660, "1h 1m"},  {86399, "23h 59m"},  {86400, "1d 0h 0m"},     {90061, "1d 1h 1m"},
      {std::numeric_limits<uint64_t>::max(), "213503982334601d 7h 0m"},
  };
  for (auto [n, want] : cases) {
    Reply r = call([&](DartPort p) { wire_korvane_api_format_uptime(p, n); });
    EXPECT_EQ(r.payload.s, want) << n;
  }
}

// The command text must equal the generic script exactly, and its output must parse into the
// 32-field record.
TEST(StatsStateless, CommandAndParserOfTheGenericScript) {
  Reply script = call([](DartPort p) { wire_korvane_api_get_stats_command(p); });
  EXPECT_EQ(script.kind, 0);
  EXPECT_EQ(script.payload.s, system_stats::generic_script());

  // Run it here, as the GUI would by other means, and parse what it printed.
  std::string output = run_script(script.payload.s);
  Reply r = call([&](DartPort p) { wire_korvane_api_parse_stats_output(p, wire_text(output)); });
  ASSERT_EQ(r.kind, 0);
  const auto& v = r.payload;
  ASSERT_EQ(v.items.size(), 32u);
  char host[256] = {};
  gethostname(host, sizeof host);
  EXPECT_GT(v[0].i, 0) << "uptime";
  EXPECT_EQ(v[1].type, DartCObject_kDouble);
  EXPECT_GE(v[1].d, 0.0) << "CPU since boot";
  EXPECT_LE(v[1].d, 100.0);
  EXPECT_GT(v[7].i, 0) << "memory total";
  EXPECT_GT(v[6].i, 0) << "memory used";
  EXPECT_GT(v[15].i, 0) << "disk total";
  EXPECT_FALSE(std::isnan(v[3].d));
  EXPECT_EQ(v[22].s, host);
  EXPECT_FALSE(v[23].s.empty()) << "os name";
  // A single parsed output leaves fields 20 and 21 at 0.
  EXPECT_EQ(v[20].i, 0);
  EXPECT_EQ(v[21].i, 0);
}

TEST(StatsStateless, ParserNeverFailsAndDefaultsAreZero) {
  // Inputs range from empty text, to a bare header, a negative uptime and a memory line without
  // its header. Each one still parses.
  for (const char* text : {"", "===LOAD===", "===UPTIME===\n-1\n", "===MEMORY===\n1 2 3"}) {
    Reply r = call([&](DartPort p) { wire_korvane_api_parse_stats_output(p, wire_text(text)); });
    ASSERT_EQ(r.kind, 0) << text;
    EXPECT_EQ(r.payload[3].d, 0.0) << "no load section still gives 0";
  }
  // A host's texts may hold NUL, which a string cannot: shown as U+FFFD.
  Reply nul = call([](DartPort p) {
    // The explicit length of 23 keeps the embedded NUL, which a C string would end at.
    wire_korvane_api_parse_stats_output(p, wire_text(std::string("===HOSTNAME===\nbox\0one\n", 23)));
  });
  ASSERT_EQ(nul.kind, 0) << nul.payload.s;
  // U+FFFD is encoded in UTF-8 as EF BF BD.
  EXPECT_EQ(nul.payload[22].s, "box\xEF\xBF\xBDone");
  // The default record has every field zero or empty, matching the zero load checked above.
  Reply r = call([](DartPort p) { wire_korvane_api_ffi_system_stats_default(p); });
  ASSERT_EQ(r.payload.items.size(), 32u);
  for (const auto& field : r.payload.items) {
    EXPECT_TRUE(field.i == 0 && field.d == 0 && field.s.empty());
  }
}

}  // namespace
}  // namespace korvane
