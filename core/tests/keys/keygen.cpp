#include "keys/keygen.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/sshd_server.h"

namespace korvane::test {

std::string trimmed(std::string_view text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

void write_key_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), 0600);
}

std::string keygen_fingerprint(const std::string& key_file) {
  CommandResult r = run_command("ssh-keygen -l -E sha256 -f " + shell_quote(key_file));
  // "<bits> SHA256:<digest> <comment> (<TYPE>)"
  std::istringstream words(r.output);
  std::string bits, fingerprint;
  words >> bits >> fingerprint;
  return r.status == 0 ? fingerprint : "ssh-keygen failed: " + r.output;
}

}  // namespace korvane::test
