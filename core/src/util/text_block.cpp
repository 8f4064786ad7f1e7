/*
 * Collects appended text in one big_blocks block whose length is kept at capacity plus one, the
 * extra byte held back for the NUL that release writes. append grows the block through reserve,
 * which resizes it in place. release cuts the block to the text plus its NUL and hands it over.
 * take_string copies the text out. Both leave the object empty, as a move leaves its source.
 */
#include "util/text_block.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/big_blocks.h"

namespace korvane {

TextBlock::~TextBlock() { big_blocks::give_back(data_, block_size()); }

TextBlock::TextBlock(TextBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

TextBlock& TextBlock::operator=(TextBlock&& other) noexcept {
  if (this != &other) {
    // The old block goes back before the other's is taken over, or it would leak.
    big_blocks::give_back(data_, block_size());
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void TextBlock::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  // The extra byte is the NUL's, and the old length passed is the block_size() it was taken as.
  data_ = static_cast<char*>(big_blocks::resize(data_, block_size(), capacity + 1));
  capacity_ = capacity;
}

void TextBlock::append(std::string_view bytes) {
  if (bytes.empty()) return;
  // Growth at least doubles the capacity and never takes under 4096: appending 10 bytes to an
  // empty block reserves 4096, a block of 4097.
  if (size_ + bytes.size() > capacity_) reserve(std::max({size_ + bytes.size(), capacity_ * 2, size_t{4096}}));
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

char* TextBlock::release() {
  // The text and its NUL are what the new owner will give back.
  data_ = static_cast<char*>(data_ ? big_blocks::fit(data_, block_size(), size_ + 1) : big_blocks::take(1));
  // There is room for the NUL because the block was fitted to size_ + 1 bytes, or, if there was no
  // block, taken as one byte.
  data_[size_] = '\0';
  size_ = capacity_ = 0;
  return std::exchange(data_, nullptr);
}

std::string TextBlock::take_string() {
  // The copy comes first, because resetting the block gives its storage back.
  std::string text(view());
  *this = TextBlock();
  return text;
}

}  // namespace korvane
