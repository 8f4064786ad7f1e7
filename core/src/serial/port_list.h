// The machine's serial ports, as the device manager (udev) knows them.
#pragma once

#include <vector>

#include "models.h"
#include "util/result.h"

namespace korvane::serial {

// Every terminal device with hardware behind it, in udev's order: USB ports
// with their manufacturer, product and serial-number strings, PCI and
// Bluetooth ports, and the rest as "Unknown".
Result<std::vector<FfiSerialPortInfo>> list_ports();

}  // namespace korvane::serial
