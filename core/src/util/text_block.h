// Text built up by appending, in one block of util/big_blocks, so that the
// whole of it can be handed on (to a message for the GUI, which gives it
// back) rather than copied once more. A large block grows where it lies (a
// mapping of its own is remapped), so what came before is not copied again
// and again as it grows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

class TextBlock {
 public:
  TextBlock() = default;
  ~TextBlock();
  TextBlock(TextBlock&& other) noexcept;
  TextBlock& operator=(TextBlock&& other) noexcept;
  TextBlock(const TextBlock&) = delete;
  TextBlock& operator=(const TextBlock&) = delete;

  void append(std::string_view bytes);
  // Room for `capacity` bytes in all, taken at once.
  void reserve(size_t capacity);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }
  // The block, ending in a NUL, fit for its new owner to give back with
  // big_blocks::give_back as one of size() + 1 bytes; empty after.
  char* release();
  // A copy as a string; the block is freed.
  std::string take_string();

 private:
  size_t block_size() const { return capacity_ + 1; }

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // without the room kept for the closing NUL
};

}  // namespace korvane
