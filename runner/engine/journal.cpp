/*
 * Appends events as JSON lines to the file named by KORVANE_ENGINE_JOURNAL and provides two
 * encoders for them: hex for argument bytes, and symbol_at for the library and symbol at an
 * address. The file is opened and closed on each write, so no descriptor is held between events.
 */
#include "journal.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace gui_engine::journal {

void write(const nlohmann::json& event) {
  const char* path = std::getenv("KORVANE_ENGINE_JOURNAL");
  if (path == nullptr || *path == '\0') return;
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    g_warning("engine journal %s cannot be opened", path);
    return;
  }
  // One write per line, so that a reader never sees half an event.
  std::string line = event.dump() + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    g_warning("engine journal %s cannot be written", path);
  ::close(fd);
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: the UTF-8 bytes of "é", 0xC3 0xA9, become "c3a9".
    out += digits[c >> 4];
    out += digits[c & 0x0f];
  }
  return out;
}

Symbol symbol_at(gconstpointer address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) return {};
  return {info.dli_fname ? info.dli_fname : "", info.dli_sname ? info.dli_sname : ""};
}

}  // namespace gui_engine::journal
