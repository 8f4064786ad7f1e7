/*
 * Collects the socket paths where the user's SSH agents may listen. It reads SSH_AUTH_SOCK and
 * XDG_RUNTIME_DIR from the environment, asks the user's service manager for its SSH_AUTH_SOCK, and
 * falls back to /run/user/<uid> as the runtime directory. agent_socket_paths merges all of these
 * in a fixed order without duplicates, and os_agent_candidates keeps the primary path as it is and
 * the rest only where a socket exists.
 */
#include "ssh/agent_sockets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "text_helpers.h"
#include "unicode_text.h"
#include "util/process.h"

namespace korvane::ssh {

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not valid UTF-8 changes under utf8_lossy and is treated as unset.
  if (!value || utf8_lossy(value) != value) return std::nullopt;
  return std::string(value);
}

bool is_socket(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::vector<std::string> agent_socket_paths(const std::optional<std::string>& primary,
                                            const std::optional<std::string>& service_manager,
                                            const std::optional<std::string>& runtime_dir,
                                            const std::optional<std::string>& home_dir) {
  std::vector<std::string> out;
  auto add = [&out](std::string path) {
    // Empty paths are dropped, and a path that appears again keeps its first position.
    if (!path.empty() && std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  };
  if (primary) add(*primary);
  if (service_manager) add(*service_manager);
  if (runtime_dir) {
    for (const char* name : {"gcr/ssh", "keyring/ssh", "ssh-agent.socket", "openssh_agent", "gnupg/S.gpg-agent.ssh"}) {
      add(*runtime_dir + "/" + name);
    }
  }
  if (home_dir) {
    for (const char* name : {".1password/agent.sock", ".bitwarden-ssh-agent.sock", ".gnupg/S.gpg-agent.ssh"}) {
      add(*home_dir + "/" + name);
    }
  }
  return out;
}

std::optional<std::string> systemd_user_auth_sock() {
  auto output = run_for_output("systemctl", {"systemctl", "--user", "show-environment"}, std::chrono::seconds(2));
  if (!output) return std::nullopt;
  std::string text = utf8_lossy(*output);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    // "SSH_AUTH_SOCK=" is 14 characters long; a value that is blank after trimming counts as
    // absent.
    if (line.starts_with("SSH_AUTH_SOCK=")) {
      std::string value(trim_unicode_space(line.substr(14)));
      if (value.empty()) return std::nullopt;
      return value;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<std::string> os_agent_candidates() {
  std::optional<std::string> primary = env_text("SSH_AUTH_SOCK");
  if (primary && primary->empty()) primary.reset();
  std::optional<std::string> service_manager = systemd_user_auth_sock();
  std::optional<std::string> runtime = env_text("XDG_RUNTIME_DIR");
  if (!runtime) {
    std::string fallback = fmt::format("/run/user/{}", ::getuid());
    struct stat st{};
    if (::stat(fallback.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) runtime = fallback;
  }
  std::optional<std::string> home = env_text("HOME");
  auto all = agent_socket_paths(primary, service_manager, runtime, home);
  std::vector<std::string> out;
  for (size_t i = 0; i < all.size(); ++i) {
    // A non-empty primary is always added first, so index 0 is it; it is kept even when stat does
    // not find a socket there.
    if ((i == 0 && primary) || is_socket(all[i])) out.push_back(all[i]);
  }
  return out;
}

}  // namespace korvane::ssh
