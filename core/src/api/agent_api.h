// The key cache and the built-in SSH agent.
#pragma once

#include <string>

namespace korvane::api {

// The built-in agent's socket path (whether or not it is running).
std::string key_agent_endpoint();

}  // namespace korvane::api
