/*
 * Writes one line to standard error, looping over partial and interrupted writes and dropping what
 * is left once a write fails or writes nothing.
 */
#include "server/notes.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace korvane::mcp {

void note(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a lost note
    written += static_cast<size_t>(n);
  }
}

}  // namespace korvane::mcp
