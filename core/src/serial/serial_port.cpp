// termios2 (from the kernel's headers, not <termios.h>, which cannot be
// included beside them) lets the line run at any rate, standard or not.
#include "serial/serial_port.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

namespace korvane::serial {

namespace {

tcflag_t character_size(uint8_t data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

// A standard rate keeps its classic code, which every termios reader
// understands; any other rate goes through BOTHER and the speed fields.
tcflag_t rate_code(uint32_t rate) {
  static constexpr std::pair<uint32_t, tcflag_t> kStandard[] = {
      {0, B0},         {50, B50},           {75, B75},           {110, B110},         {134, B134},
      {150, B150},     {200, B200},         {300, B300},         {600, B600},         {1200, B1200},
      {1800, B1800},   {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
      {38400, B38400}, {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
      {500000, B500000}, {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
      {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
      {3500000, B3500000}, {4000000, B4000000}};
  for (const auto& [standard, code] : kStandard) {
    if (standard == rate) return code;
  }
  return BOTHER;
}

Result<void> apply(int fd, const LineSettings& line) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) < 0) return Err{files::error_text(errno)};

  // Raw bytes both ways: no echo, no line editing, no translation.
  tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  tio.c_oflag &= ~OPOST;
  tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | CIBAUD);
  tio.c_cflag |= character_size(line.data_bits) | CREAD | CLOCAL | rate_code(line.baud_rate);
  if (line.stop_bits == 2) tio.c_cflag |= CSTOPB;
  if (line.parity != Parity::None) tio.c_cflag |= PARENB;
  if (line.parity == Parity::Odd) tio.c_cflag |= PARODD;
  if (line.flow_control == FlowControl::Software) tio.c_iflag |= IXON | IXOFF;
  if (line.flow_control == FlowControl::Hardware) tio.c_cflag |= CRTSCTS;
  tio.c_ospeed = tio.c_ispeed = line.baud_rate;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;

  if (::ioctl(fd, TCSETS2, &tio) < 0) return Err{files::error_text(errno)};
  return {};
}

}  // namespace

Result<std::shared_ptr<SerialPort>> SerialPort::open(const std::string& path, const LineSettings& line) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Err{files::error_text(errno)};
  if (auto applied = apply(fd.get(), line); !applied) return Err{std::move(applied).error()};
  return std::shared_ptr<SerialPort>(new SerialPort(std::move(fd), line.baud_rate));
}

Result<void> SerialPort::write_all(std::span<const uint8_t> data) const {
  return korvane::write_all(fd_.get(), data, kWriteTimeout, nullptr);
}

std::chrono::milliseconds SerialPort::drain_stall_limit() const {
  constexpr uint64_t kFifoBits = 64 * 11;  // start, 8 data, parity and stop bits
  const uint64_t rate = std::max<uint32_t>(baud_rate_, 50);
  return std::chrono::milliseconds(1000 + kFifoBits * 1000 / rate);
}

Result<void> SerialPort::drain() const {
  // tcdrain() would wait without end while flow control holds the line, so
  // watch the output queue instead and give up once it stops moving.
  using Clock = std::chrono::steady_clock;
  const auto limit = drain_stall_limit();
  int last = -1;
  auto last_progress = Clock::now();
  for (;;) {
    int queued = 0;
    if (::ioctl(fd_.get(), TIOCOUTQ, &queued) < 0) return Err{files::error_text(errno)};
    // Empty means every byte has reached the hardware; its FIFO is not
    // waited for, as no driver call bounds that wait under flow control.
    if (queued == 0) return {};
    if (last < 0 || queued < last) {
      last = queued;
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress > limit) {
      return Err{kTimedOut};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace korvane::serial
