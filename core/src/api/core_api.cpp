/*
 * Starts the library's logging and supplies the version text and the default records the GUI
 * begins from. init_korvane reads the filter through filter_from_environment, installs it once,
 * and then logs a start-up line; a second call throws instead of replacing the first subscriber.
 * The filter never makes start-up fail: an unset or non-Unicode KORVANE_LOG gives the default
 * filter, and an unparsable one turns logging off, with a note on standard error in both failing
 * cases.
 */
#include "api/core_api.h"

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>

#include "bridge/wire.h"
#include "log.h"
#include "util/standard_streams.h"

namespace korvane::api {

namespace {

constexpr const char* kFilterVariable = "KORVANE_LOG";

// The filter from the environment; an unusable value is noted on standard
// error and never fails the call.
log::Filter filter_from_environment() {
  const char* value = std::getenv(kFilterVariable);
  if (!value) return log::Filter::default_filter();
  // A value that is not UTF-8 keeps the default filter, while one that is UTF-8 but does not parse
  // switches logging off below.
  if (auto bad = bridge::utf8_error(value)) {
    write_standard(StandardStream::Error,
                   fmt::format("ignoring {}: the value is not valid Unicode ({})\n", kFilterVariable, *bad));
    return log::Filter::default_filter();
  }
  auto parsed = log::Filter::parse(value);
  if (!parsed) {
    write_standard(StandardStream::Error,
                   fmt::format("invalid {}=\"{}\": {}; logging is off\n", kFilterVariable, value, parsed.error()));
    return log::Filter::none();
  }
  return std::move(parsed).value();
}

}  // namespace

void init_korvane() {
  // A second subscriber is refused before the variable is looked at again.
  if (log::installed()) {
    throw std::runtime_error("Unable to install global subscriber: a global default trace dispatcher has already been set");
  }
  auto installed = log::install(filter_from_environment());
  // The library's own failure text follows the colon, so the thrown message says why installation
  // failed.
  if (!installed) throw std::runtime_error("Unable to install global subscriber: " + installed.error());
  log::info("korvane_core::api", "Korvane Core initialized");
}

std::string get_version() { return "0.1.0"; }

FfiSerialConfig ffi_serial_config_default() {
  // The port name is left empty for the caller to fill in; the rest is 9600 baud, 8N1, with no
  // flow control.
  return FfiSerialConfig{.port_name = "",
                         .baud_rate = 9600,
                         .data_bits = 8,
                         .stop_bits = 1,
                         .parity = "none",
                         .flow_control = "none"};
}

FfiTelnetConfig ffi_telnet_config_default() {
  // Port 23 is the standard telnet port; the terminal is 80 columns by 24 rows.
  return FfiTelnetConfig{.host = "", .port = 23, .terminal_type = "xterm-256color", .cols = 80, .rows = 24};
}

FfiSystemStats ffi_system_stats_default() { return FfiSystemStats{}; }

}  // namespace korvane::api
