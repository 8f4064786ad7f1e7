// Serial terminals: the process-wide table of open ports under the GUI's
// session ids. Output is pulled: each port's reader thread queues what the
// device sends, and read() drains it. Errors are the user-facing texts.
#pragma once

#include <string>
#include <vector>

#include "models.h"
#include "util/bytes.h"
#include "util/result.h"

namespace korvane::serial {

// Opens the port with checked line settings and starts its reader. A session
// already open under the id is closed once the new port is open.
Result<void> connect(const std::string& session_id, const FfiSerialConfig& config);
// Sends the bytes unchanged and waits until they reached the device; the
// waits are bounded (SerialPort), and only writers of the same port queue
// behind a slow write.
Result<void> write(const std::string& session_id, const Bytes& data);
// What arrived since the last read; empty when nothing did.
Result<Bytes> read(const std::string& session_id);
// Stops the reader and closes the device before returning.
Result<void> disconnect(const std::string& session_id);
// True while the table holds the id, even after the device went away.
bool is_connected(const std::string& session_id);

}  // namespace korvane::serial
