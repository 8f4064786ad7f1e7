// Where the user's system SSH agents listen: SSH_AUTH_SOCK, the service
// manager's environment and the sockets that common agents use.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvane::ssh {

// Candidate sockets, in order, each once: the primary path, the service
// manager's, the usual ones under the runtime and the home directory.
std::vector<std::string> agent_socket_paths(const std::optional<std::string>& primary,
                                            const std::optional<std::string>& service_manager,
                                            const std::optional<std::string>& runtime_dir,
                                            const std::optional<std::string>& home_dir);
// SSH_AUTH_SOCK of the user's service manager ("systemctl --user
// show-environment", at most 2 s). Blocking.
std::optional<std::string> systemd_user_auth_sock();
// The system agents to try: SSH_AUTH_SOCK as it is, then the other
// candidates that are sockets. Blocking (asks the service manager).
std::vector<std::string> os_agent_candidates();

}  // namespace korvane::ssh
