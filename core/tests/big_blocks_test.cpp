// The blocks of the library's large buffers: contents kept as they grow and
// shrink across the size from which they are mappings of their own, mapped
// blocks kept out of malloc and handed back whole, a few given back kept for
// the next of their size and for blocks growing into it, and the byte and
// text buffers handing over blocks of exactly the size their new owner gives
// back.
#include <malloc.h>
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

#include "util/big_blocks.h"
#include "util/bytes.h"
#include "util/text_block.h"

namespace korvane::big_blocks {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// Whether any page of [block, block + size) is still mapped.
bool any_page_mapped(const void* block, size_t size) {
  const long page = ::sysconf(_SC_PAGESIZE);
  for (size_t at = 0; at < size; at += static_cast<size_t>(page)) {
    if (::msync(static_cast<char*>(const_cast<void*>(block)) + at, 1, MS_ASYNC) == 0 || errno != ENOMEM) return true;
  }
  return false;
}

void fill(void* block, size_t size, uint8_t seed) {
  auto* bytes = static_cast<uint8_t*>(block);
  for (size_t i = 0; i < size; i += 4093) bytes[i] = static_cast<uint8_t>(seed + i);
  bytes[size - 1] = static_cast<uint8_t>(seed + 1);
}

bool holds(const void* block, size_t size, uint8_t seed) {
  const auto* bytes = static_cast<const uint8_t*>(block);
  for (size_t i = 0; i + 1 < size; i += 4093)
    if (bytes[i] != static_cast<uint8_t>(seed + i)) return false;
  return true;
}

// Each source through a block's life: small, grown past the line (and
// further, where it is remapped), shrunk back below it, for both sources.
TEST(BigBlocks, ContentsSurviveGrowingAndShrinkingAcrossTheLine) {
  for (const bool map_large : {true, false}) {
    SCOPED_TRACE(map_large ? "large blocks mapped" : "all from malloc");
    const Source source(map_large);
    // Lengths off the page and huge-page boundaries among them: the mapping
    // must stay one piece that mremap can move.
    const size_t steps[] = {1000,          3 * kMiB,         kMappedFrom + 1, 9 * kMiB + 3, 40 * kMiB,
                            6 * kMiB + 77, kMappedFrom - 1, 2 * kMiB,        kMappedFrom, 1};
    size_t capacity = 100;
    void* block = source.take(capacity);
    fill(block, capacity, 3);
    for (size_t next : steps) {
      SCOPED_TRACE(next);
      block = source.resize(block, capacity, next);
      EXPECT_EQ(source.is_mapped(next), map_large && next >= kMappedFrom);
      EXPECT_TRUE(holds(block, std::min(capacity, next), 3));
      capacity = next;
      fill(block, capacity, 3);
    }
    source.give_back(block, capacity);

    for (const size_t size : {size_t{10}, 8 * kMiB}) {
      auto* zeroed = static_cast<uint8_t*>(source.take(size, true));
      EXPECT_EQ(zeroed[0] | zeroed[size / 2] | zeroed[size - 1], 0);
      source.give_back(zeroed, size);
    }
  }
}

// A mapped block is nothing of malloc's: it changes none of malloc's counts,
// so none of the thresholds malloc sets by what it sees, and giving it back
// unmaps every page of it.
TEST(BigBlocks, MappedBlocksLeaveMallocAloneAndGoBackWhole) {
  const Source source(true);
  const struct mallinfo2 before = mallinfo2();
  void* block = source.take(16 * kMiB);
  std::memset(block, 1, 16 * kMiB);
  block = source.resize(block, 16 * kMiB, 48 * kMiB);
  std::memset(block, 2, 48 * kMiB);
  const struct mallinfo2 during = mallinfo2();
  EXPECT_EQ(during.hblks, before.hblks);
  EXPECT_EQ(during.hblkhd, before.hblkhd);
  EXPECT_LT(during.arena, before.arena + kMiB);
  source.give_back(block, 48 * kMiB);
  EXPECT_FALSE(any_page_mapped(block, 48 * kMiB));
}

// Mappings given back are kept, up to the source's bound, for the next
// blocks of their length (sizes within a quarter of each other share one);
// the oldest make room for the newest, a block too large to keep is unmapped
// at once, and dropping the kept unmaps them all.
TEST(BigBlocks, KeptMappingsServeTheNextOfTheirLengthWithinABound) {
  const Source source(true, 4 * kMiB);
  auto* first = static_cast<uint8_t*>(source.take(kMiB));
  std::memset(first, 7, kMiB);
  source.give_back(first, kMiB);
  EXPECT_EQ(source.kept_bytes(), kMiB);
  auto* again = static_cast<uint8_t*>(source.take(kMiB - 1000, true));
  EXPECT_EQ(again, first);
  EXPECT_EQ(again[0] | again[kMiB / 2] | again[kMiB - 1001], 0);
  EXPECT_EQ(source.kept_bytes(), 0u);
  void* other_length = source.take(2 * kMiB);
  EXPECT_NE(other_length, again);
  source.give_back(other_length, 2 * kMiB);

  // The 2 MiB block, then five of 1 MiB: the oldest go first.
  uint8_t* blocks[4];
  for (auto*& block : blocks) block = static_cast<uint8_t*>(source.take(kMiB));
  source.give_back(again, kMiB - 1000);
  for (int i = 0; i < 3; ++i) source.give_back(blocks[i], kMiB);
  EXPECT_EQ(source.kept_bytes(), 4 * kMiB);
  source.give_back(blocks[3], kMiB);
  EXPECT_EQ(source.kept_bytes(), 4 * kMiB);
  EXPECT_FALSE(any_page_mapped(again, kMiB)) << "the oldest 1 MiB block makes room";
  EXPECT_TRUE(any_page_mapped(blocks[3], kMiB));

  void* too_large = source.take(Source::kKeptLength + 1);
  source.give_back(too_large, Source::kKeptLength + 1);
  EXPECT_FALSE(any_page_mapped(too_large, Source::kKeptLength + 1));
  EXPECT_EQ(source.kept_bytes(), 4 * kMiB);

  source.drop_kept();
  EXPECT_EQ(source.kept_bytes(), 0u);
  for (auto* block : blocks) EXPECT_FALSE(any_page_mapped(block, kMiB));
}

// A mapping that grows takes a kept block of its new length, with its
// contents, and leaves its own to be kept in turn, so that a buffer refilled
// through the same lengths (a channel's queue during an upload) faults in no
// fresh pages; without a kept one it grows where it lies.
TEST(BigBlocks, GrowingMappingsTakeKeptBlocksOfTheirNewLength) {
  const Source source(true, 16 * kMiB);
  const size_t lengths[] = {kMappedFrom, 2 * kMappedFrom, 4 * kMappedFrom, 3 * kMiB};
  void* kept[std::size(lengths)] = {};
  for (size_t i = 1; i < std::size(lengths); ++i) kept[i] = source.take(lengths[i]);
  for (size_t i = 1; i < std::size(lengths); ++i) source.give_back(kept[i], lengths[i]);

  void* block = source.take(lengths[0]);
  fill(block, lengths[0], 5);
  for (size_t i = 1; i < std::size(lengths); ++i) {
    SCOPED_TRACE(lengths[i]);
    block = source.resize(block, lengths[i - 1], lengths[i]);
    EXPECT_EQ(block, kept[i]);
    EXPECT_TRUE(holds(block, lengths[i - 1], 5));
    fill(block, lengths[i], 5);
  }
  EXPECT_EQ(source.kept_bytes(), lengths[0] + lengths[1] + lengths[2]);

  void* grown = source.resize(block, lengths[3], 8 * kMiB);
  EXPECT_TRUE(holds(grown, lengths[3], 5));
  EXPECT_EQ(source.kept_bytes(), lengths[0] + lengths[1] + lengths[2]);
  source.give_back(grown, 8 * kMiB);
}

// What the byte and text buffers hand over is given back by its new owner
// as long as what is in it: a mapped block grown larger than its contents
// is cut to them, or its tail would stay mapped.
TEST(BigBlocks, BuffersHandOverBlocksOfTheirContentsSize) {
  const Source mapped(true);
  Bytes bytes;
  bytes.reserve(12 * kMiB);
  bytes.resize(5 * kMiB);
  bytes[5 * kMiB - 1] = 9;
  const size_t size = bytes.size();
  uint8_t* handed = bytes.release();
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(handed[size - 1], 9);
  if (library().is_mapped(size)) {
    mapped.give_back(handed, size);
    EXPECT_FALSE(any_page_mapped(handed, 12 * kMiB));
  } else {
    give_back(handed, size);
  }

  TextBlock text;
  const std::string line(1000, 'x');
  for (int i = 0; i < 6000; ++i) text.append(line);  // grown past the text's size by doubling
  const size_t length = text.size();
  char* released = text.release();
  EXPECT_EQ(std::strlen(released), length);
  give_back(released, length + 1);
}

}  // namespace
}  // namespace korvane::big_blocks
