/*
 * Picks the agent's socket path: under XDG_RUNTIME_DIR when that is absolute, else under the home
 * directory's .korvane, else in the current directory.
 */
#include "key_agent/endpoint.h"

#include <cstdlib>
#include <filesystem>

#include "home_dir.h"
#include "text_helpers.h"

namespace korvane::key_agent {

std::string endpoint() {
  namespace fs = std::filesystem;
  fs::path path;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset or relative runtime directory is passed over.
  if (runtime && fs::path(runtime).is_absolute()) {
    path = fs::path(runtime) / "korvane" / "ssh-agent.sock";
  } else if (auto home = home_dir()) {
    path = fs::path(*home) / ".korvane" / "ssh-agent.sock";
  } else {
    path = fs::path(".") / "ssh-agent.sock";
  }
  // The native path is converted to UTF-8, lossily for invalid bytes.
  return utf8_lossy(path.native());
}

}  // namespace korvane::key_agent
