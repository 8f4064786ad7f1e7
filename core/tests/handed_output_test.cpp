// When a thread that hands its output to the GUI gives its arena's top back:
// only after the GUI held a noticeable amount at once, once its output has
// been quiet for a while, and only when the GUI holds none of it any more.
// The times are given, so nothing here waits; what the give-back itself
// hands back is heap_test's.
#include <gtest/gtest.h>

#include <thread>

#include "util/handed_output.h"

namespace korvane {
namespace {

using Clock = HandedOutput::Clock;
constexpr auto kQuiet = HandedOutput::kQuiet;
constexpr size_t kWorth = HandedOutput::kWorthGivingBack;

TEST(HandedOutput, AGuiThatKeepsUpCostsNothing) {
  HandedOutput handed;
  auto now = Clock::now();
  // Many pieces, each released before the next: the GUI never holds much.
  for (int k = 0; k < 1000; ++k) {
    handed.held()->handed_over(64 << 10);
    handed.handed(now);
    handed.held()->released(64 << 10);
    now += std::chrono::milliseconds(1);
  }
  EXPECT_FALSE(handed.due());
  EXPECT_EQ(handed.wait_ms(-1, now), -1);
  EXPECT_EQ(handed.wait_ms(250, now), 250);
  EXPECT_FALSE(handed.settle(now + 10 * kQuiet));
}

TEST(HandedOutput, GivesBackOnceQuietAndAllReleased) {
  HandedOutput handed;
  const auto start = Clock::now();
  // The GUI falls behind: it holds all of it.
  handed.held()->handed_over(kWorth / 2);
  handed.handed(start);
  EXPECT_FALSE(handed.due());
  handed.held()->handed_over(kWorth / 2);
  const auto last = start + std::chrono::milliseconds(10);
  handed.handed(last);
  ASSERT_TRUE(handed.due());
  // Not before the output has been quiet for kQuiet since the last piece.
  EXPECT_EQ(handed.wait_ms(-1, last), kQuiet.count());
  EXPECT_EQ(handed.wait_ms(100, last), 100);
  EXPECT_FALSE(handed.settle(last + kQuiet - std::chrono::milliseconds(1)));

  // Still held: looked at again a quiet spell later.
  EXPECT_FALSE(handed.settle(last + kQuiet));
  EXPECT_TRUE(handed.due());
  EXPECT_EQ(handed.wait_ms(-1, last + kQuiet), kQuiet.count());
  handed.held()->released(kWorth - 1);
  EXPECT_FALSE(handed.settle(last + 2 * kQuiet));

  // All released: given back once, and nothing is due any more.
  handed.held()->released(1);
  EXPECT_FALSE(handed.settle(last + 3 * kQuiet - std::chrono::milliseconds(1)));
  EXPECT_TRUE(handed.settle(last + 3 * kQuiet));
  EXPECT_FALSE(handed.due());
  EXPECT_EQ(handed.wait_ms(-1, last + 3 * kQuiet), -1);
  EXPECT_FALSE(handed.settle(last + 10 * kQuiet));

  // The peak counts again from the give-back on.
  handed.held()->handed_over(kWorth / 2);
  handed.handed(last + 10 * kQuiet);
  EXPECT_FALSE(handed.due());
}

TEST(HandedOutput, EachThreadHasItsOwn) {
  HandedOutput* mine = &HandedOutput::of_this_thread();
  EXPECT_EQ(mine, &HandedOutput::of_this_thread());
  HandedOutput* other = nullptr;
  std::thread([&] { other = &HandedOutput::of_this_thread(); }).join();
  EXPECT_NE(mine, other);
}

}  // namespace
}  // namespace korvane
