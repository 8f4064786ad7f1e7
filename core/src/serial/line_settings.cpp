/*
 * Turns the GUI's serial record into LineSettings, checking each field in a fixed order and
 * returning only the first failure's text; the baud rate is copied through without any check.
 */
#include "serial/line_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace korvane::serial {

namespace {

// Lowercases only the ASCII letters A to Z, whatever the locale, so "NONE" and "None" both become
// "none" and every other byte is left as it is.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

}  // namespace

Result<LineSettings> check_line_settings(const FfiSerialConfig& config) {
  LineSettings line;
  line.baud_rate = config.baud_rate;

  if (config.data_bits < 5 || config.data_bits > 8) return Err{fmt::format("Invalid data bits: {}", config.data_bits)};
  line.data_bits = config.data_bits;

  if (config.stop_bits != 1 && config.stop_bits != 2) return Err{fmt::format("Invalid stop bits: {}", config.stop_bits)};
  line.stop_bits = config.stop_bits;

  const std::string parity = lower(config.parity);
  if (parity == "none") {
    line.parity = Parity::None;
  } else if (parity == "odd") {
    line.parity = Parity::Odd;
  } else if (parity == "even") {
    line.parity = Parity::Even;
  } else {
    // The error quotes the word as the user gave it, not the lowercased copy used for the
    // comparison.
    return Err{"Invalid parity: " + config.parity};
  }

  const std::string flow = lower(config.flow_control);
  if (flow == "none") {
    line.flow_control = FlowControl::None;
  } else if (flow == "software" || flow == "xonxoff") {
    line.flow_control = FlowControl::Software;
  } else if (flow == "hardware" || flow == "rtscts") {
    line.flow_control = FlowControl::Hardware;
  } else {
    return Err{"Invalid flow control: " + config.flow_control};
  }
  return line;
}

}  // namespace korvane::serial
