// The key cache and the built-in SSH agent.
#pragma once

#include <string>
#include <vector>

#include "models.h"
#include "util/result.h"

namespace korvane::api {

// The built-in agent's socket path (whether or not it is running).
std::string key_agent_endpoint();

// Whether a passphrase protects the private key text.
bool agent_is_key_encrypted(std::string private_key);

// The private-key files found in ~/.ssh, described for the key list.
Result<std::vector<FfiDiscoveredKey>> agent_scan_ssh_directory();

}  // namespace korvane::api
