#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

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

// A queue that grows by pieces of each size past the line from which its
// block is a mapping of its own, and past the size it gives back once
// emptied, then drains in pieces of another size: the block moves from
// malloc to a mapping and grows where it lies, and the bytes stay in order.
TEST(ByteQueue, KeepsOrderAsItsBlockGrowsLarge) {
  struct Case {
    size_t piece, pieces, take;
  };
  for (const Case& c : {Case{1, 300'000, 70'000}, Case{4096, 200, 1000}, Case{100'000, 40, 333'333},
                        Case{(size_t{1} << 20) + 1, 5, 65'536}}) {
    ByteQueue queue;
    std::deque<uint8_t> model;
    uint8_t next = 0;
    std::vector<uint8_t> piece(c.piece);
    for (size_t k = 0; k < c.pieces; ++k) {
      for (auto& b : piece) b = next++;
      queue.append(piece);
      model.insert(model.end(), piece.begin(), piece.end());
    }
    while (!model.empty()) {
      // Each byte is looked at once, as it reaches the front.
      const size_t taken = std::min(c.take, model.size());
      auto front = queue.front().first(taken);
      ASSERT_TRUE(std::equal(front.begin(), front.end(), model.begin())) << "pieces of " << c.piece;
      queue.consume(c.take);
      model.erase(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(std::min(c.take, model.size())));
      ASSERT_EQ(queue.size(), model.size()) << "pieces of " << c.piece;
    }
    EXPECT_TRUE(queue.empty());
  }
}

}  // namespace
}  // namespace korvane
