// A command the assistant asks to run on a host whose policy is an
// allowlist: the first line is the command, the others the list's entries.
#include <string>
#include <string_view>
#include <vector>

#include "policy/command_policy.h"
#include "text_helpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Both come out of parsed JSON, which holds only valid UTF-8.
  if (korvane::utf8_error(text)) return 0;
  size_t end = text.find('\n');
  std::string_view command = text.substr(0, end);
  std::vector<std::string> allow;
  while (end != std::string_view::npos) {
    size_t start = end + 1;
    end = text.find('\n', start);
    allow.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
  }
  (void)korvane::mcp::command_allowed(command, allow);
  return 0;
}
