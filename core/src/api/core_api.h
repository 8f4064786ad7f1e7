// Start-up, version and the record defaults.
#pragma once

#include <string>

#include "models.h"

namespace korvane::api {

// Installs the log subscriber (filter from KORVANE_LOG) and logs the start-up
// line. A second call panics with "Unable to install global subscriber...".
void init_korvane();
std::string get_version();

FfiSerialConfig ffi_serial_config_default();
FfiTelnetConfig ffi_telnet_config_default();
FfiSystemStats ffi_system_stats_default();

}  // namespace korvane::api
