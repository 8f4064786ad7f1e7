// What a remote host prints for its statistics: the system probe, the
// sectioned output of the Linux, macOS and PowerShell scripts, and the
// generic script's output.
#include <string_view>

#include "system_stats/remote_stats.h"
#include "system_stats/generic.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ssh::os_kind_of(ssh::classify_os_probe(text));
  (void)ssh::parse_remote_stats(text);
  (void)system_stats::parse_stats_output(text);
  return 0;
}
