// The generic statistics script that the GUI may run by means of its own,
// and the parser of what it prints.
#pragma once

#include <string>
#include <string_view>

#include "system_stats/sample.h"

namespace korvane::system_stats {

// A POSIX shell script printing "===NAME===" lines, each followed by its
// values.
const std::string& generic_script();

// Parses the generic script's output. Never fails: what does not parse
// keeps its default, and rates stay 0.
SystemStats parse_stats_output(std::string_view output);

}  // namespace korvane::system_stats
