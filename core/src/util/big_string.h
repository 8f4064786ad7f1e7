// A string whose block comes from util/big_blocks: for the texts the library
// builds by appending that may grow to many MiB (a query's rows as JSON).
// Grown through malloc, such a text would leave the blocks it outgrew in
// the heap of the thread that built it, and each mapped block malloc saw
// freed would raise, for the whole process, what every heap keeps
// (util/big_blocks.h).
#pragma once

#include <cstddef>
#include <string>

#include "util/big_blocks.h"

namespace korvane {

template <class T>
struct BigBlockAllocator {
  using value_type = T;

  BigBlockAllocator() = default;
  template <class U>
  BigBlockAllocator(const BigBlockAllocator<U>& /*other*/) {}

  T* allocate(size_t n) { return static_cast<T*>(big_blocks::take(n * sizeof(T))); }
  void deallocate(T* block, size_t n) { big_blocks::give_back(block, n * sizeof(T)); }

  template <class U>
  bool operator==(const BigBlockAllocator<U>& /*other*/) const {
    return true;
  }
};

using BigString = std::basic_string<char, std::char_traits<char>, BigBlockAllocator<char>>;

}  // namespace korvane
