// The host inventory file, read afresh for every tool call; then each host's
// command policy asked about a command.
#include <string_view>

#include "hosts/config.h"

using namespace korvane::mcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto inventory = Inventory::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!inventory) return 0;
  for (const HostConfig& host : inventory->hosts) {
    (void)host.redacted();
    (void)host.may_run("ls -la /tmp");
    (void)host.policy_denial();
  }
  return 0;
}
