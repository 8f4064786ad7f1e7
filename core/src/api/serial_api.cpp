/*
 * Passes the serial port calls to the serial module one to one. Only disconnect adds a step: it
 * gives memory back to the system, and only after the port has actually closed.
 */
#include "api/serial_api.h"

#include "bridge/memory_return.h"
#include "serial/port_list.h"
#include "serial/serial.h"

namespace korvane::api {

Result<void> serial_connect(std::string session_id, FfiSerialConfig config) {
  return serial::connect(session_id, config);
}

Result<void> serial_write(std::string session_id, Bytes data) { return serial::write(session_id, data); }

Result<Bytes> serial_read(std::string session_id) { return serial::read(session_id); }

Result<void> serial_disconnect(std::string session_id) {
  auto closed = serial::disconnect(session_id);
  // On a failed close the memory return is skipped and the error is returned as is.
  if (closed) bridge::give_back_memory_after_close();
  return closed;
}

bool serial_is_connected(std::string session_id) { return serial::is_connected(session_id); }

Result<std::vector<FfiSerialPortInfo>> serial_list_ports() { return serial::list_ports(); }

}  // namespace korvane::api
