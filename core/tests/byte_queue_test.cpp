#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "util/byte_queue.h"

namespace korvane {
namespace {

// Appends and takes in random pieces, small and large, against a plain
// deque: the queue always holds exactly what was appended and not yet taken,
// in order, across its compactions and releases.
TEST(ByteQueue, KeepsOrderAcrossAppendsAndTakes) {
  std::mt19937 gen(7);
  ByteQueue queue;
  std::deque<uint8_t> model;
  uint8_t next = 0;
  for (int round = 0; round < 4000; ++round) {
    size_t add = gen() % 3 == 0 ? gen() % (3u << 20) / 64 : gen() % 300;
    std::vector<uint8_t> piece(add);
    for (auto& b : piece) b = next++;
    queue.append(piece);
    model.insert(model.end(), piece.begin(), piece.end());

    size_t take = gen() % 4 == 0 ? model.size() + 5 : gen() % (model.size() + 1);
    queue.consume(take);
    model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(std::min(take, model.size())));

    ASSERT_EQ(queue.size(), model.size());
    ASSERT_EQ(queue.empty(), model.empty());
    auto front = queue.front();
    ASSERT_TRUE(std::equal(front.begin(), front.end(), model.begin(), model.end())) << "round " << round;
  }
  queue.clear();
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(queue.front().size(), 0u);
}

}  // namespace
}  // namespace korvane
