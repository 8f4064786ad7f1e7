#include "util/text_block.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "util/huge_pages.h"

namespace korvane {

TextBlock::~TextBlock() { std::free(data_); }

TextBlock::TextBlock(TextBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

TextBlock& TextBlock::operator=(TextBlock&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void TextBlock::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  auto* grown = static_cast<char*>(std::realloc(data_, capacity + 1));
  if (!grown) throw std::bad_alloc();
  data_ = grown;
  capacity_ = capacity;
  advise_huge_pages(data_, capacity_ + 1);
}

void TextBlock::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > capacity_) reserve(std::max({size_ + bytes.size(), capacity_ * 2, size_t{4096}}));
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

char* TextBlock::release() {
  if (!data_) {
    data_ = static_cast<char*>(std::malloc(1));
    if (!data_) throw std::bad_alloc();
  }
  data_[size_] = '\0';  // the block always keeps room for it
  size_ = capacity_ = 0;
  return std::exchange(data_, nullptr);
}

std::string TextBlock::take_string() {
  std::string text(view());
  *this = TextBlock();
  return text;
}

}  // namespace korvane
