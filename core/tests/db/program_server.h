// The port of the one server a database test program starts, defined by the
// program's main test file, for the test files beside it.
#pragma once

#include <cstdint>

namespace korvane::test {

uint16_t program_server_port();

}  // namespace korvane::test
