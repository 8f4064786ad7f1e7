// What this test process holds, counted from /proc: the checks that ending
// a session leaves no descriptor or thread behind.
#pragma once

#include <cstddef>
#include <string>

namespace korvane::test {

// Descriptors open in this process.
size_t open_descriptors();
// Threads of this process with this name (as pthread_setname_np gave it).
size_t threads_named(const std::string& name);

}  // namespace korvane::test
