// The line settings of a serial port, checked from the GUI's record.
#pragma once

#include <cstdint>

#include "models.h"
#include "util/result.h"

namespace korvane::serial {

enum class Parity { None, Odd, Even };
enum class FlowControl { None, Software, Hardware };

struct LineSettings {
  uint32_t baud_rate = 9600;  // any rate the driver accepts, standard or not
  uint8_t data_bits = 8;      // 5 to 8
  uint8_t stop_bits = 1;      // 1 or 2
  Parity parity = Parity::None;
  FlowControl flow_control = FlowControl::None;
};

// Checks data bits, stop bits, parity and flow control in that order; the
// first failure is the user-facing text. Words are compared ignoring case.
Result<LineSettings> check_line_settings(const FfiSerialConfig& config);

}  // namespace korvane::serial
