// A channel's data held for the rest of a loop turn: what the consumer gets,
// in which pieces, for series of reads.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ssh/gathered_data.h"

namespace korvane::ssh {
namespace {

struct Piece {
  std::string text;
  bool is_stderr = false;
  friend bool operator==(const Piece&, const Piece&) = default;
};

struct Read {
  std::string text;
  bool is_stderr = false;
};

struct Case {
  const char* name;
  size_t most;
  std::vector<Read> reads;
  std::vector<Piece> during;  // handed on while the reads were taken
  std::vector<Piece> at_end;  // handed on by the turn's end
};

TEST(GatheredData, ATurnsReadsGoOnInOrderAsFewPiecesAsTheBoundAllows) {
  const std::string a8(8, 'a'), b8(8, 'b'), c4(4, 'c'), d16(16, 'd');
  const Case cases[] = {
      {"one read", 16, {{"abc"}}, {}, {{"abc"}}},
      {"reads joined up to the bound", 16, {{a8}, {b8}}, {}, {{a8 + b8}}},
      {"a read that would pass the bound hands on the rest first", 16, {{a8}, {b8}, {c4}}, {{a8 + b8}}, {{c4}}},
      {"a read of the bound goes by itself, after what was held", 16, {{c4}, {d16}, {c4}}, {{c4}, {d16}}, {{c4}}},
      {"extended data is never joined to ordinary data", 16, {{"out1"}, {"err", true}, {"err2", true}, {"out2"}},
       {{"out1"}, {"errerr2", true}}, {{"out2"}}},
      {"no read, nothing handed on", 16, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatheredData gathered(c.most);
    std::vector<Piece> got;
    auto deliver = [&](std::span<const uint8_t> bytes, bool is_stderr) {
      got.push_back({std::string(bytes.begin(), bytes.end()), is_stderr});
    };
    for (const Read& r : c.reads) {
      gathered.take({reinterpret_cast<const uint8_t*>(r.text.data()), r.text.size()}, r.is_stderr, deliver);
    }
    EXPECT_EQ(got, c.during);
    EXPECT_EQ(gathered.empty(), c.at_end.empty());
    got.clear();
    gathered.pass_on(deliver);
    EXPECT_EQ(got, c.at_end);
    EXPECT_TRUE(gathered.empty());
    // Handed on once: a second turn's end has nothing.
    got.clear();
    gathered.pass_on(deliver);
    EXPECT_TRUE(got.empty());
  }
}

}  // namespace
}  // namespace korvane::ssh
