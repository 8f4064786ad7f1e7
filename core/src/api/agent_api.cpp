#include "api/agent_api.h"

#include "key_agent/endpoint.h"

namespace korvane::api {

std::string key_agent_endpoint() { return key_agent::endpoint(); }

}  // namespace korvane::api
