// What the client answers to the server's telnet commands and what reaches
// the terminal, read by read.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "telnet/negotiation.h"

namespace korvane::telnet {
namespace {

using Chunk = std::vector<uint8_t>;

// One table row. Its `reads` are fed in order through a single `Pending`, and the row states what
// those reads must give back.
struct Case {
  const char* name;
  std::vector<Chunk> reads;  // one process_incoming call each
  Chunk data;                // all data, concatenated
  // Replies in the order the client sends them, one per command it answers.
  std::vector<Chunk> replies;
  // Bytes still held in `Pending` after the last read. IAC WILL with no option leaves 2.
  size_t left_pending = 0;
  // Window size used for NAWS replies. DoWindowSizeDoublesA255 uses 255 by 511: 255 becomes 0,255
  // with the 255 doubled, and 511 (0x01FF) becomes 1,255 with its 255 doubled.
  uint16_t cols = 80, rows = 24;
};

Chunk to_chunk(const Bytes& b) { return Chunk(b.begin(), b.end()); }

// IAC SB TERMINAL-TYPE IS <type> IAC SE, the answer to a SEND request. The type's bytes are copied
// as they are, so this helper fits only types without a 255 byte.
Chunk terminal_type_reply(const std::string& type) {
  Chunk c{255, 250, 24, 0};
  c.insert(c.end(), type.begin(), type.end());
  c.push_back(255);
  c.push_back(240);
  return c;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"PlainData", {{'h', 'i', '\r', '\n'}}, {'h', 'i', '\r', '\n'}, {}},
      {"WillEchoAccepted", {{255, 251, 1}}, {}, {{255, 253, 1}}},
      {"WillSuppressGoAheadAccepted", {{255, 251, 3}}, {}, {{255, 253, 3}}},
      {"WillOtherRefused", {{255, 251, 5}}, {}, {{255, 254, 5}}},
      {"WontIgnored", {{255, 252, 1}}, {}, {}},
      {"DoSuppressGoAhead", {{255, 253, 3}}, {}, {{255, 251, 3}}},
      {"DoTerminalType", {{255, 253, 24}}, {}, {{255, 251, 24}}},
      {"DoWindowSize", {{255, 253, 31}}, {}, {{255, 251, 31, 255, 250, 31, 0, 80, 0, 24, 255, 240}}},
      {"DoWindowSizeDoublesA255", {{255, 253, 31}}, {},
       {{255, 251, 31, 255, 250, 31, 0, 255, 255, 1, 255, 255, 255, 240}}, 0, 255, 511},
      {"DoEchoRefused", {{255, 253, 1}}, {}, {{255, 252, 1}}},
      {"DoOtherRefused", {{255, 253, 39}}, {}, {{255, 252, 39}}},
      {"DontAnsweredWithWont", {{255, 254, 3}}, {}, {{255, 252, 3}}},
      {"TerminalTypeSend", {{255, 250, 24, 1, 255, 240}}, {}, {terminal_type_reply("xterm-256color")}},
      {"OtherSubnegotiationDropped", {{'a', 255, 250, 32, 1, 2, 255, 240, 'b'}}, {'a', 'b'}, {}},
      {"EscapedIacIsData", {{65, 255, 255, 66}}, {65, 255, 66}, {}},
      {"NopDropped", {{'x', 255, 241, 'y'}}, {'x', 'y'}, {}},
      {"SameRequestAnsweredTwice", {{255, 251, 1, 255, 251, 1}}, {}, {{255, 253, 1}, {255, 253, 1}}},
      {"NegotiationAmidData", {{'a', 255, 253, 24, 'b'}}, {'a', 'b'}, {{255, 251, 24}}},
      {"SplitAfterIac", {{255}, {253, 24}}, {}, {{255, 251, 24}}},
      {"SplitBeforeOption", {{'a', 255, 253}, {24, 'b'}}, {'a', 'b'}, {{255, 251, 24}}},
      {"SplitEscapedIac", {{'a', 255}, {255, 'b'}}, {'a', 255, 'b'}, {}},
      {"SplitSubnegotiation", {{255, 250, 24, 1}, {255, 240}}, {}, {terminal_type_reply("xterm-256color")}},
      {"SplitSubnegotiationEnd", {{255, 250, 24, 1, 255}, {240, 'z'}}, {'z'}, {terminal_type_reply("xterm-256color")}},
      {"UnfinishedCommandStaysPending", {{'a', 255, 251}}, {'a'}, {}, 2},
  };
  return all;
}

class ProcessIncoming : public ::testing::TestWithParam<Case> {};

// The same `Pending` carries over from one read to the next, so the Split rows check that a
// command cut at any byte is finished by the next call.
TEST_P(ProcessIncoming, RepliesAndData) {
  const Case& c = GetParam();
  Pending pending;
  Chunk data;
  std::vector<Chunk> replies;
  for (const Chunk& read : c.reads) {
    Incoming in = process_incoming(read, pending, "xterm-256color", c.cols, c.rows);
    data.insert(data.end(), in.data.begin(), in.data.end());
    for (const Bytes& r : in.replies) replies.push_back(to_chunk(r));
  }
  EXPECT_EQ(data, c.data);
  EXPECT_EQ(replies, c.replies);
  // Checked even when the data and replies match, so bytes held past the last read cannot go
  // unnoticed.
  EXPECT_EQ(pending.bytes.size(), c.left_pending);
}

// Each row's `name` becomes its test's name, so names must be unique and valid as test names.
INSTANTIATE_TEST_SUITE_P(Table, ProcessIncoming, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An unterminated subnegotiation is held up to 4096 bytes from its IAC; one
// byte more and the IAC SB pair is dropped, the rest read as data.
TEST(ProcessIncomingLimit, UnterminatedSubnegotiation) {
  // IAC SB plus 4094 'x' makes exactly 4096 bytes from the IAC. All of it is held, and nothing
  // reaches the terminal.
  Chunk at_limit{255, 250};
  at_limit.resize(4096, 'x');
  Pending pending;
  Incoming in = process_incoming(at_limit, pending, "vt100", 80, 24);
  EXPECT_TRUE(in.data.empty());
  EXPECT_EQ(pending.bytes.size(), 4096u);

  // The 4097th byte goes past the limit. The two-byte IAC SB is dropped, and the 4094 'x' plus 'y'
  // come out as 4095 data bytes, with 'y' at index 4094.
  Incoming more = process_incoming(Chunk{'y'}, pending, "vt100", 80, 24);
  EXPECT_TRUE(more.replies.empty());
  EXPECT_EQ(more.data.size(), 4095u);
  EXPECT_EQ(more.data[0], 'x');
  EXPECT_EQ(more.data[4094], 'y');
  EXPECT_TRUE(pending.bytes.empty());
}

// A server that repeats IAC SB and never ends one: the data it sends after
// the run reaches the terminal at once, whatever the sizes of the reads,
// and a subnegotiation that ends is answered again.
TEST(ProcessIncomingLimit, DataAfterARunOfUnendedSubnegotiations) {
  // 6000 IAC SB pairs (12000 bytes) followed by "hello".
  Chunk stream;
  for (int i = 0; i < 6000; ++i) stream.insert(stream.end(), {255, 250});
  const std::string tail = "hello";
  stream.insert(stream.end(), tail.begin(), tail.end());
  // Reads of 3 bytes split the pairs at changing offsets, 4096 matches the limit, and the last
  // size sends the whole stream in one call.
  for (size_t read_size : {size_t{1}, size_t{3}, size_t{4096}, stream.size()}) {
    SCOPED_TRACE(read_size);
    Pending pending;
    std::string data;
    for (size_t at = 0; at < stream.size(); at += read_size) {
      auto read = std::span(stream).subspan(at, std::min(read_size, stream.size() - at));
      Incoming in = process_incoming(read, pending, "vt100", 80, 24);
      data.append(in.data.begin(), in.data.end());
      EXPECT_TRUE(in.replies.empty());
    }
    EXPECT_EQ(data, tail);
    EXPECT_TRUE(pending.bytes.empty());

    // A complete TERMINAL-TYPE SEND after the run shows that no leftover state swallows the next
    // subnegotiation.
    Incoming answered = process_incoming(Chunk{255, 250, 24, 1, 255, 240, 'z'}, pending, "vt100", 80, 24);
    ASSERT_EQ(answered.replies.size(), 1u);
    EXPECT_EQ(to_chunk(answered.replies[0]), terminal_type_reply("vt100"));
    EXPECT_EQ(to_chunk(answered.data), Chunk{'z'});
  }
}

TEST(ProcessIncomingLimit, TerminatedAfterTheLimitStillAnswers) {
  // Data in front does not count towards the subnegotiation's length.
  Chunk read(5000, 'd');
  // This follows 5000 data bytes, so the read is longer than 4096. The limit counts only from the
  // IAC, so it is still answered.
  Chunk sb{255, 250, 24, 1, 255, 240};
  read.insert(read.end(), sb.begin(), sb.end());
  Pending pending;
  Incoming in = process_incoming(read, pending, "vt100", 80, 24);
  EXPECT_EQ(in.data.size(), 5000u);
  ASSERT_EQ(in.replies.size(), 1u);
  EXPECT_EQ(to_chunk(in.replies[0]), terminal_type_reply("vt100"));
}

TEST(Escaping, DataAndWindowSize) {
  // Data bytes of 255 are doubled on the way out. An empty input stays empty.
  EXPECT_EQ(to_chunk(escape_data(Chunk{255, 65})), (Chunk{255, 255, 65}));
  EXPECT_EQ(to_chunk(escape_data(Chunk{})), Chunk{});
  // Columns and then rows, each as two bytes with the high byte first.
  EXPECT_EQ(to_chunk(window_size_subnegotiation(132, 50)), (Chunk{255, 250, 31, 0, 132, 0, 50, 255, 240}));
  // 0xFFFF gives 255,255, with each byte doubled. Rows 0x00FF give 0,255, with the 255 doubled.
  EXPECT_EQ(to_chunk(window_size_subnegotiation(0xFFFF, 0x00FF)),
            (Chunk{255, 250, 31, 255, 255, 255, 255, 0, 255, 255, 255, 240}));
  Pending pending;
  // A 255 inside the terminal type is doubled in the reply as well.
  Incoming in = process_incoming(Chunk{255, 250, 24, 1, 255, 240}, pending, "a\xff", 80, 24);
  ASSERT_EQ(in.replies.size(), 1u);
  EXPECT_EQ(to_chunk(in.replies[0]), (Chunk{255, 250, 24, 0, 'a', 255, 255, 255, 240}));
}

}  // namespace
}  // namespace korvane::telnet
