/*
 * Lists udev's tty devices and keeps those that have a device node, a parent device and no UART
 * type of "0". Each one kept is described by the bus it hangs off. The udev context, the
 * enumeration and each device are held by unique_ptrs whose deleter picks the matching unref call,
 * so every early return releases them.
 */
#include "serial/port_list.h"

#include <libudev.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "util/fd.h"

namespace korvane::serial {

namespace {

// One deleter serves all three udev handle types; overload resolution picks the unref call that
// matches the pointer type.
struct UdevUnref {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevUnref>;

std::string failure(int error) { return "Failed to list serial ports: " + files::error_text(error); }

// An absent attribute comes back as nullopt rather than an empty string, so "not reported" stays
// distinct from "reported empty".
std::optional<std::string> attribute(udev_device* device, const char* name) {
  const char* value = udev_device_get_sysattr_value(device, name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool has_ancestor_in(udev_device* device, const char* subsystem) {
  return udev_device_get_parent_with_subsystem_devtype(device, subsystem, nullptr) != nullptr;
}

// Virtual consoles and pseudo-terminals have no parent device; a legacy UART
// slot whose type reads 0 has no chip behind it.
bool is_serial_port(udev_device* device) {
  if (!udev_device_get_devnode(device) || !udev_device_get_parent(device)) return false;
  auto uart_type = attribute(device, "type");
  // A device with no "type" attribute counts as a port; only the exact text "0" excludes it.
  return !uart_type || *uart_type != "0";
}

FfiSerialPortInfo describe(udev_device* device) {
  FfiSerialPortInfo info;
  info.port_name = udev_device_get_devnode(device);
  // USB is checked first, so a USB adapter below a PCI controller is reported as USB with its
  // strings. The parent is borrowed from the child device and is not unref'd here.
  if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device")) {
    info.port_type = "USB";
    info.manufacturer = attribute(usb, "manufacturer");
    info.product = attribute(usb, "product");
    info.serial_number = attribute(usb, "serial");
  } else if (has_ancestor_in(device, "pci")) {
    info.port_type = "PCI";
  } else if (has_ancestor_in(device, "bluetooth")) {
    info.port_type = "Bluetooth";
  } else {
    info.port_type = "Unknown";
  }
  return info;
}

}  // namespace

Result<std::vector<FfiSerialPortInfo>> list_ports() {
  UdevPtr<udev> context(udev_new());
  // udev_new may fail without setting errno, so ENOMEM is reported when errno holds nothing.
  if (!context) return Err{failure(errno ? errno : ENOMEM)};
  UdevPtr<udev_enumerate> scan(udev_enumerate_new(context.get()));
  if (!scan) return Err{failure(errno ? errno : ENOMEM)};
  // These calls return negative errno codes, hence the sign flip before the code is turned into
  // text.
  if (int r = udev_enumerate_add_match_subsystem(scan.get(), "tty"); r < 0) return Err{failure(-r)};
  if (int r = udev_enumerate_scan_devices(scan.get()); r < 0) return Err{failure(-r)};

  std::vector<FfiSerialPortInfo> ports;
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(scan.get())) {
    // A device may vanish between the scan and this look-up.
    UdevPtr<udev_device> device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    if (device && is_serial_port(device.get())) ports.push_back(describe(device.get()));
  }
  return ports;
}

}  // namespace korvane::serial
