#pragma once

#include <cstddef>

namespace korvane {

// CPUs this process may use: the control group's CPU quota where one is set,
// else the affinity mask, else the online CPUs; never fewer than 1.
size_t available_cpus();

}  // namespace korvane
