// The user's home directory, under which the per-user data directory
// `.korvane` lies.
#pragma once

#include <optional>
#include <string>

namespace korvane {

// HOME when it is set and not empty (used as it is, even when relative), else
// the home field of the real user's entry in the user database when that is
// not empty, else none. Looked up afresh on every call.
std::optional<std::string> home_dir();

}  // namespace korvane
