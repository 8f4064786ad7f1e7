/*
 * Keeps one SerialSession per GUI session id in a process-wide table and maps connect, write, read
 * and disconnect onto it. Each session owns a reader thread that polls the device together with a
 * stop descriptor and pushes what it reads into a bounded ChunkQueue, which read() empties. Writes
 * go straight to the port, one at a time per session. Closing a session signals the stop
 * descriptor and closes the queue, so that a blocked push returns, and then joins the reader.
 */
#include "serial/serial.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "log.h"
#include "serial/chunk_queue.h"
#include "serial/line_settings.h"
#include "serial/serial_port.h"
#include "util/session_table.h"
#include "util/fd.h"
#include "util/heap.h"
#include "util/process_wide.h"

namespace korvane::serial {

namespace {

constexpr const char* kTarget = "korvane_core::serial";
// At most 1024 chunks of up to kReadSize bytes each, so about 1 MiB of unread output, before the
// reader blocks in push.
constexpr size_t kQueuedChunks = 1024;
constexpr size_t kReadSize = 1024;

// Reads the device until it fails or the session stops it. Never touches
// the table.
void read_port(const std::string& session_id, std::shared_ptr<SerialPort> port, std::shared_ptr<ChunkQueue> chunks,
               std::shared_ptr<StopSignal> stop) {
  uint8_t buffer[kReadSize];
  while (!stop->requested()) {
    // The stop descriptor is polled beside the device so that a stop request wakes the thread even
    // when the device is silent; the array is rebuilt on each pass because poll writes into
    // revents.
    pollfd waits[2] = {{port->fd(), POLLIN, 0}, {stop->fd(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::error(kTarget, "Serial read error for {}: {}", session_id, files::error_text(errno));
      break;
    }
    // A stop wins over pending data: once the stop descriptor is readable, the loop ends without
    // reading the device again.
    if (waits[1].revents != 0) break;

    ssize_t n = ::read(port->fd(), buffer, sizeof buffer);
    if (n > 0) {
      // push blocks while the queue is full, so a GUI that stops calling read stalls this thread;
      // push returns false only after the queue is closed.
      if (!chunks->push(Bytes(buffer, static_cast<size_t>(n)))) {
        log::debug(kTarget, "Serial output channel closed for {}", session_id);
        break;
      }
      continue;
    }
    // The descriptor is non-blocking, so EAGAIN after a wakeup with no data goes straight back to
    // poll.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) {
      log::error(kTarget, "Serial read error for {}: {}", session_id, files::error_text(errno));
      break;
    }
    // A device that went away (unplugged, or the far end of a
    // pseudo-terminal closed) reads as end of file for good.
    if (waits[0].revents & POLLHUP) {
      log::error(kTarget, "Serial read error for {}: {}", session_id, "the device hung up");
      break;
    }
    // A zero-byte read without POLLHUP is retried after 10 ms, so that a device which keeps
    // reporting end of file does not spin the CPU.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  log::info(kTarget, "Serial reader thread ended for {}", session_id);
}

// One open port. Closing it stops and joins the reader, so the device is
// free again once close() returns.
class SerialSession {
 public:
  SerialSession(std::shared_ptr<SerialPort> port, std::shared_ptr<StopSignal> stop, std::string session_id)
      : port_(std::move(port)), chunks_(std::make_shared<ChunkQueue>(kQueuedChunks)), stop_(std::move(stop)) {
    // The thread holds its own shared_ptr copies of the port, the queue and the stop signal, and
    // moves them into read_port, so they are released when that function returns.
    reader_ = std::thread([id = std::move(session_id), port = port_, chunks = chunks_, stop = stop_]() mutable {
      read_port(id, std::move(port), std::move(chunks), std::move(stop));
      heap::give_back_thread_top();
    });
  }
  SerialSession(const SerialSession&) = delete;
  SerialSession& operator=(const SerialSession&) = delete;
  ~SerialSession() { close(); }

  // The order matters: the stop request wakes poll, and closing the queue releases a reader
  // blocked in push, which poll cannot interrupt; only then can join return. closing_ lets just
  // one caller join at a time, and a later call finds the thread no longer joinable.
  void close() {
    stop_->request();
    chunks_->close();
    std::lock_guard lock(closing_);
    if (reader_.joinable()) reader_.join();
  }

  Result<void> write(const Bytes& data) {
    std::lock_guard lock(writing_);
    if (auto written = port_->write_all(data.span()); !written) {
      return Err{"Failed to write to serial port: " + written.error()};
    }
    // A write succeeds only once drain has seen the kernel's output queue empty, not merely once
    // the bytes were queued.
    if (auto drained = port_->drain(); !drained) return Err{"Failed to flush serial port: " + drained.error()};
    return {};
  }

  // Gives back an empty Bytes when nothing arrived since the last call; it never waits on the
  // device.
  Bytes read() { return chunks_->take_all(); }

 private:
  std::shared_ptr<SerialPort> port_;
  std::shared_ptr<ChunkQueue> chunks_;
  std::shared_ptr<StopSignal> stop_;
  std::mutex writing_;  // one write and its flush at a time on the line
  std::mutex closing_;
  std::thread reader_;
};

SessionTable<SerialSession>& table() { return process_wide<SessionTable<SerialSession>>(); }

std::string not_found(const std::string& session_id) { return "Serial session not found: " + session_id; }

}  // namespace

Result<void> connect(const std::string& session_id, const FfiSerialConfig& config) {
  log::info(kTarget, "Connecting to serial port: {} at {} baud", config.port_name, config.baud_rate);
  auto line = check_line_settings(config);
  // The line settings are checked before the device is opened, so a bad record never touches the
  // port.
  if (!line) return Err{std::move(line).error()};

  auto port = SerialPort::open(config.port_name, *line);
  if (!port) return Err{"Failed to open serial port: " + port.error()};
  auto stop = StopSignal::open();
  if (!stop) return Err{"Failed to open serial port: " + stop.error()};

  auto session = std::make_shared<SerialSession>(std::move(*port), std::move(*stop), session_id);
  // The session it replaces must not keep reading, or holding, its device.
  if (auto replaced = table().put(session_id, std::move(session))) replaced->close();
  log::info(kTarget, "Serial connection established: {}", session_id);
  return {};
}

Result<void> write(const std::string& session_id, const Bytes& data) {
  auto session = table().find(session_id);
  // An unknown id fails with the not-found text; nothing is opened.
  if (!session) return Err{not_found(session_id)};
  return session->write(data);
}

Result<Bytes> read(const std::string& session_id) {
  auto session = table().find(session_id);
  if (!session) return Err{not_found(session_id)};
  return session->read();
}

Result<void> disconnect(const std::string& session_id) {
  // The session is taken out of the table before it is closed, so calls made under the id while
  // the reader is being joined fail with not-found.
  auto session = table().remove(session_id);
  if (!session) return Err{not_found(session_id)};
  session->close();
  log::info(kTarget, "Serial connection closed: {}", session_id);
  return {};
}

// Only membership in the table is checked, so a session whose reader ended on a device error still
// counts until disconnect.
bool is_connected(const std::string& session_id) { return table().find(session_id) != nullptr; }

}  // namespace korvane::serial
