// Running a short-lived helper program for what it prints.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// The standard output of `program` (looked up on PATH) run with `args`
// (argv[0] included), read until it ends or `limit` passes; none on a
// timeout (the child is killed), a failed start or a failing exit status.
// Standard input and error are /dev/null. Blocking.
std::optional<std::string> run_for_output(const char* program, std::vector<std::string> args,
                                          std::chrono::milliseconds limit);

}  // namespace korvane
