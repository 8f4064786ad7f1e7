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

using BigString = std::basic_string<char, std::char_traits<char>, BigBlockAllocator<char>>;

}  // namespace korvane
