// Serial terminals through the real exports, on pseudo-terminal pairs: the
// test plays the device on the master side.
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>

#include <algorithm>
#include <numeric>

#include "terminal_support.h"

namespace korvane {
namespace {

using test::call;
using test::Reply;
using test::wire_bytes;
using test::wire_text;

// These wrappers wait for the export's reply: kind 0 is success, while kind 1 carries the error
// text in payload.s, as the tests below check.
Reply connect(const std::string& id, const FfiSerialConfig& config) {
  return call([&](DartPort p) { wire_korvane_api_serial_connect(p, wire_text(id), test::wire_serial_config(config)); });
}
Reply write(const std::string& id, const std::vector<uint8_t>& data) {
  return call([&](DartPort p) { wire_korvane_api_serial_write(p, wire_text(id), wire_bytes(data)); });
}
Reply read(const std::string& id) {
  return call([&](DartPort p) { wire_korvane_api_serial_read(p, wire_text(id)); });
}
Reply disconnect(const std::string& id) {
  return call([&](DartPort p) { wire_korvane_api_serial_disconnect(p, wire_text(id)); });
}
bool is_connected(const std::string& id) {
  // Only the boolean is read, so an unknown id simply yields false rather than an error.
  return call([&](DartPort p) { wire_korvane_api_serial_is_connected(p, wire_text(id)); }).payload.b;
}

// Polls serial_read until `size` bytes came in (or ten seconds passed).
std::vector<uint8_t> read_bytes(const std::string& id, size_t size) {
  std::vector<uint8_t> got;
  // Each read returns only what has arrived so far, so the bytes are gathered across reads. If the
  // wait runs out, the shorter result is returned and the caller's comparison fails.
  test::eventually([&] {
    Reply r = read(id);
    got.insert(got.end(), r.payload.bytes.begin(), r.payload.bytes.end());
    return got.size() >= size;
  });
  return got;
}

// What the master side receives within `timeout`, up to `size` bytes.
std::vector<uint8_t> device_receives(int master, size_t size,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::vector<uint8_t> got;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // With size set to SIZE_MAX the loop only ends at the deadline, which turns it into a drain for
  // a fixed time.
  while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
    pollfd readable{master, POLLIN, 0};
    // The 50 ms poll keeps the deadline checked often. Timeouts and poll errors just try again
    // until time is up.
    if (::poll(&readable, 1, 50) <= 0) continue;
    uint8_t buffer[4096];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    // Failed or empty reads are skipped; the loop keeps waiting until the deadline.
    if (n > 0) got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

void device_sends(int master, const std::vector<uint8_t>& data) {
  // A single write must take every byte, or the helper fails the test.
  ASSERT_EQ(::write(master, data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

std::vector<uint8_t> every_byte_value(size_t size) {
  std::vector<uint8_t> data(size);
  // The uint8_t counter wraps after 255, so longer buffers repeat 0..255; e.g. index 256 holds 0
  // again.
  std::iota(data.begin(), data.end(), uint8_t{0});
  return data;
}

TEST(Serial, LineSettingsAreCheckedInOrderAndApplied) {
  auto pair = test::open_pty_pair();
  ASSERT_FALSE(pair.device.empty());

  struct Case {
    uint8_t data_bits;
    uint8_t stop_bits;
    std::string parity;
    std::string flow;
    std::string error;  // empty: accepted
  };
  // Each refused case makes more than one setting invalid, to show the order of the checks: data
  // bits, then stop bits, then parity, then flow. {4,0,"mark","rts"} reports only the data bits.
  // The accepted cases show that case is ignored and that aliases work ("XonXoff"/"software",
  // "RTSCTS"/"hardware"), while "Space" and "mark" are refused.
  const Case cases[] = {
      {4, 1, "none", "none", "Invalid data bits: 4"},
      {9, 1, "none", "none", "Invalid data bits: 9"},
      {4, 0, "mark", "rts", "Invalid data bits: 4"},
      {8, 0, "none", "none", "Invalid stop bits: 0"},
      {8, 3, "mark", "none", "Invalid stop bits: 3"},
      {8, 1, "mark", "none", "Invalid parity: mark"},
      {8, 1, "Space", "rts", "Invalid parity: Space"},
      {8, 1, "none", "rts", "Invalid flow control: rts"},
      {8, 1, "EVEN", "XonXoff", ""},
      {7, 2, "odd", "RTSCTS", ""},
      {5, 1, "None", "software", ""},
      {6, 2, "even", "hardware", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.empty() ? c.parity + "/" + c.flow : c.error);
    FfiSerialConfig config = test::serial_config(pair.device);
    config.data_bits = c.data_bits;
    config.stop_bits = c.stop_bits;
    config.parity = c.parity;
    config.flow_control = c.flow;
    // Every case reuses one id; accepted cases disconnect at the end, so each connect starts
    // without a session.
    Reply r = connect("settings", config);
    if (!c.error.empty()) {
      EXPECT_EQ(r.kind, 1);
      EXPECT_EQ(r.payload.s, c.error);
      EXPECT_FALSE(is_connected("settings"));
      // No descriptor on the device path means a refused connect opened nothing.
      EXPECT_TRUE(test::descriptors_of(pair.device).empty()) << "nothing is opened when the settings are refused";
      continue;
    }
    ASSERT_EQ(r.kind, 0) << r.payload.s;
    // The master side reports the settings of the device side, except that
    // a pseudo-terminal always keeps eight data bits and no parity check.
    termios applied{};
    ASSERT_EQ(::tcgetattr(pair.master.get(), &applied), 0);
    EXPECT_EQ((applied.c_cflag & CSTOPB) != 0, c.stop_bits == 2);
    EXPECT_EQ((applied.c_cflag & PARODD) != 0, c.parity == "odd");
    const bool software = c.flow == "XonXoff" || c.flow == "software";
    EXPECT_EQ((applied.c_iflag & IXON) != 0, software);
    EXPECT_EQ((applied.c_cflag & CRTSCTS) != 0, c.flow == "RTSCTS" || c.flow == "hardware");
    // The port must be raw: no line editing, no echo and no signal characters.
    EXPECT_EQ(applied.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // The cases leave baud_rate as serial_config sets it, so the master must show 9600.
    EXPECT_EQ(cfgetospeed(&applied), static_cast<speed_t>(B9600));
    EXPECT_EQ(disconnect("settings").kind, 0);
  }

  // Rates are passed on unchecked, standard or not.
  for (uint32_t rate : {115200u, 250000u}) {
    FfiSerialConfig config = test::serial_config(pair.device);
    config.baud_rate = rate;
    EXPECT_EQ(connect("rate", config).kind, 0) << rate;
    EXPECT_EQ(disconnect("rate").kind, 0);
  }

  Reply missing = connect("missing", test::serial_config("/dev/no-such-serial-port"));
  EXPECT_EQ(missing.kind, 1);
  // The error text for a missing device ends with the system's message for a file that does not
  // exist.
  EXPECT_EQ(missing.payload.s, "Failed to open serial port: No such file or directory");
  Reply not_a_terminal = connect("null", test::serial_config("/dev/null"));
  EXPECT_EQ(not_a_terminal.kind, 1);
  // /dev/null opens but is not a terminal, so only the error's prefix is checked and no session
  // may remain.
  EXPECT_EQ(not_a_terminal.payload.s.rfind("Failed to open serial port: ", 0), 0u) << not_a_terminal.payload.s;
  EXPECT_FALSE(is_connected("null"));
}

TEST(Serial, BytesTravelBothWaysUnchanged) {
  auto pair = test::open_pty_pair();
  ASSERT_EQ(connect("both-ways", test::serial_config(pair.device)).kind, 0);
  EXPECT_TRUE(is_connected("both-ways"));

  // A read with nothing pending answers success with no bytes rather than waiting or failing.
  Reply nothing = read("both-ways");
  EXPECT_EQ(nothing.kind, 0);
  EXPECT_TRUE(nothing.payload.bytes.empty());

  // 3000 bytes repeat every value 0–255, so any byte that is dropped, translated or reordered
  // shows up.
  const auto outgoing = every_byte_value(3000);
  Reply written = write("both-ways", outgoing);
  ASSERT_EQ(written.kind, 0) << written.payload.s;
  EXPECT_EQ(device_receives(pair.master.get(), outgoing.size()), outgoing);

  // More than one read's worth, in several chunks, comes back in order.
  auto incoming = every_byte_value(5000);
  std::reverse(incoming.begin(), incoming.end());
  device_sends(pair.master.get(), incoming);
  EXPECT_EQ(read_bytes("both-ways", incoming.size()), incoming);
  // Once all 5000 bytes are read, nothing extra is left over.
  EXPECT_TRUE(read("both-ways").payload.bytes.empty());

  EXPECT_EQ(disconnect("both-ways").kind, 0);
}

// Bytes sent as a burst of one-byte writes, none waiting for the one before,
// leave the port in the order of the calls.
TEST(Serial, BurstOfOneByteWritesLeavesInOrder) {
  auto pair = test::open_pty_pair();
  ASSERT_EQ(connect("burst", test::serial_config(pair.device)).kind, 0);
  for (int round = 0; round < 3; ++round) {
    const auto outgoing = every_byte_value(200);
    // Each of the 200 calls gets its own reply port and is fired without waiting for the one
    // before; the three rounds check that order holds each time.
    auto replies = test::burst(outgoing.size(), [&](DartPort p, size_t k) {
      wire_korvane_api_serial_write(p, wire_text("burst"), wire_bytes({outgoing[k]}));
    });
    for (const Reply& r : replies) EXPECT_EQ(r.kind, 0) << r.payload.s;
    EXPECT_EQ(device_receives(pair.master.get(), outgoing.size()), outgoing);
  }
  EXPECT_EQ(disconnect("burst").kind, 0);
}

TEST(Serial, UnknownSessionsAreNamedInTheError) {
  // Every call that needs a session fails with the id named, while is_connected just answers
  // false.
  for (Reply r : {write("nobody", {1}), read("nobody"), disconnect("nobody")}) {
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(r.payload.s, "Serial session not found: nobody");
  }
  EXPECT_FALSE(is_connected("nobody"));
}

TEST(Serial, VanishedDeviceKeepsTheSessionUntilDisconnect) {
  auto pair = test::open_pty_pair();
  ASSERT_EQ(connect("vanish", test::serial_config(pair.device)).kind, 0);
  device_sends(pair.master.get(), {'l', 'a', 's', 't'});
  EXPECT_EQ(read_bytes("vanish", 4), (std::vector<uint8_t>{'l', 'a', 's', 't'}));

  pair.master.reset();  // the device goes away

  // After the master closes, the session stays listed. Reads answer with no bytes, and only writes
  // fail, with an input/output error.
  EXPECT_TRUE(is_connected("vanish"));
  Reply r = read("vanish");
  EXPECT_EQ(r.kind, 0);
  EXPECT_TRUE(r.payload.bytes.empty());
  Reply failed = write("vanish", {'x'});
  EXPECT_EQ(failed.kind, 1);
  EXPECT_EQ(failed.payload.s, "Failed to write to serial port: Input/output error");

  EXPECT_EQ(disconnect("vanish").kind, 0);
  EXPECT_FALSE(is_connected("vanish"));
  // Disconnect removed the session, so a second disconnect no longer finds it.
  Reply again = disconnect("vanish");
  EXPECT_EQ(again.kind, 1);
  EXPECT_EQ(again.payload.s, "Serial session not found: vanish");
}

TEST(Serial, DisconnectAndReplacementReleaseTheDevice) {
  auto pair = test::open_pty_pair();
  ASSERT_EQ(connect("again", test::serial_config(pair.device)).kind, 0);
  // An open session holds exactly one descriptor on the device.
  EXPECT_EQ(test::descriptors_of(pair.device).size(), 1u);
  ASSERT_EQ(disconnect("again").kind, 0);
  EXPECT_TRUE(test::descriptors_of(pair.device).empty()) << "the device is free once disconnect returns";

  ASSERT_EQ(connect("again", test::serial_config(pair.device)).kind, 0);
  // Opening the same id again replaces the session: its reader stops and its
  // descriptor closes, so the new session alone gets what arrives.
  ASSERT_EQ(connect("again", test::serial_config(pair.device)).kind, 0);
  // Still one descriptor after two connects means the replaced session's descriptor was closed.
  EXPECT_EQ(test::descriptors_of(pair.device).size(), 1u);
  device_sends(pair.master.get(), {'o', 'n', 'e'});
  EXPECT_EQ(read_bytes("again", 3), (std::vector<uint8_t>{'o', 'n', 'e'}));
  ASSERT_EQ(write("again", {'o', 'k'}).kind, 0);
  EXPECT_EQ(device_receives(pair.master.get(), 2), (std::vector<uint8_t>{'o', 'k'}));
  EXPECT_EQ(disconnect("again").kind, 0);
}

TEST(Serial, WriteHeldByFlowControlFailsInsteadOfHanging) {
  auto pair = test::open_pty_pair();
  FfiSerialConfig config = test::serial_config(pair.device);
  config.flow_control = "software";
  ASSERT_EQ(connect("held", config).kind, 0);

  device_sends(pair.master.get(), {0x13});  // XOFF: the device asks us to stop
  // The terminal acts on XOFF a moment later; until then writes go through.
  Reply held;
  // Writes are retried until the terminal holds output; the last reply is kept for its error text.
  ASSERT_TRUE(test::eventually([&] {
    held = write("held", {'h'});
    return held.kind == 1;
  }));
  EXPECT_EQ(held.payload.s, "Failed to write to serial port: Operation timed out");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(write("held", std::vector<uint8_t>(16, 'h')).kind, 1);
  // A held 16-byte write must fail within five seconds rather than block until XON.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Meanwhile and afterwards the other calls answer.
  EXPECT_TRUE(is_connected("held"));

  device_sends(pair.master.get(), {0x11});  // XON
  // Drains for 300 ms to throw away the 'h' bytes released by XON, so only "go" is compared next.
  device_receives(pair.master.get(), SIZE_MAX, std::chrono::milliseconds(300));
  ASSERT_EQ(write("held", {'g', 'o'}).kind, 0);
  EXPECT_EQ(device_receives(pair.master.get(), 2), (std::vector<uint8_t>{'g', 'o'}));
  EXPECT_EQ(disconnect("held").kind, 0);
}

TEST(Serial, ListedPortsAreRealDevices) {
  Reply r = call([](DartPort p) { wire_korvane_api_serial_list_ports(p); });
  ASSERT_EQ(r.kind, 0) << r.payload.s;
  // An empty list passes trivially. Each item's field 0 is the path and field 1 the type.
  for (const auto& port : r.payload.items) {
    const std::string name = port[0].s;
    const std::string type = port[1].s;
    SCOPED_TRACE(name);
    EXPECT_EQ(name.rfind("/dev/", 0), 0u);
    EXPECT_EQ(name.rfind("/dev/pts/", 0), std::string::npos) << "pseudo-terminals are not serial ports";
    EXPECT_NE(name, "/dev/ptmx");
    EXPECT_NE(name, "/dev/tty0");
    EXPECT_NE(name, "/dev/console");
    EXPECT_TRUE(type == "USB" || type == "PCI" || type == "Bluetooth" || type == "Unknown") << type;
    if (type != "USB") {
      // Fields 2 to 4 must all be null unless the port is USB.
      for (size_t field = 2; field < 5; ++field) EXPECT_TRUE(port[field].is_null());
    }
  }
}

}  // namespace
}  // namespace korvane
