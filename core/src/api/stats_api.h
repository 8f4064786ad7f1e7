// Remote system statistics: samples of a session's host, and the stateless
// helpers the GUI uses to sample by other means and to show the numbers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "models.h"
#include "util/result.h"

namespace korvane::api {

boost::asio::awaitable<Result<FfiSystemStats>> get_session_stats(std::string session_id);
std::string get_stats_command();
FfiSystemStats parse_stats_output(std::string output);
std::string format_bytes(uint64_t bytes);
std::string format_rate(uint64_t bytes_per_second);
std::string format_uptime(uint64_t seconds);

}  // namespace korvane::api
