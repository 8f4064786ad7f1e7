// One statistics sample of a session's host: the OS probe on the first call,
// then the script for that system, with the session's cache and rates.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "system_stats/sample.h"
#include "util/result.h"

namespace korvane::api {

struct StatsTimeLimits {
  std::chrono::seconds probe{15};
  std::chrono::seconds linux_script{10};
  // macOS samples CPU use over a second with top; Windows waits on WMI.
  std::chrono::seconds other_script{20};
};

// Takes the sample, or the session's fresh cached one. Errors are display
// texts. A session removed meanwhile still gets its sample, without rates.
boost::asio::awaitable<Result<SystemStats>> sample_session_stats(std::string session_id, StatsTimeLimits limits);

}  // namespace korvane::api
