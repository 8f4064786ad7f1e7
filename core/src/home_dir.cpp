/*
 * Finds the home directory: HOME first, then the real user's entry in the password database.
 */
#include "home_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace korvane {

namespace {

std::optional<std::string> account_home() {
  // sysconf may return -1 when there is no fixed limit; 4096 then serves as a start, and each
  // ERANGE doubles the buffer until the entry fits.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  // The reentrant lookup: other threads may consult the database meanwhile.
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // Any other lookup error leaves found null and gives none, as does a missing entry or an empty
  // home field.
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home);
  return account_home();
}

}  // namespace korvane
