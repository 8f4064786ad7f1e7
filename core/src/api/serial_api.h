// Serial ports (worker pool): list, open, write, poll and close.
#pragma once

#include <string>
#include <vector>

#include "models.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::api {

Result<void> serial_connect(std::string session_id, FfiSerialConfig config);
Result<void> serial_write(std::string session_id, Bytes data);
Result<Bytes> serial_read(std::string session_id);
Result<void> serial_disconnect(std::string session_id);
bool serial_is_connected(std::string session_id);
Result<std::vector<FfiSerialPortInfo>> serial_list_ports();

}  // namespace korvane::api
