/*
 * A loopback TCP proxy that delays each byte by a fixed time in each direction, plus a parser that
 * takes `--rtt-ms` out of argv. State runs one io_context on its own thread, accepts on a free
 * loopback port and gives each client socket to a Connection that connects to the target port.
 * Each Connection has two Directions over the same two sockets. `read` stamps each chunk with now
 * plus the delay and queues it; `send` waits on a timer for the front chunk, then writes
 * everything due in one gathered write. Each completion calls the other step, so both keep
 * running. An empty chunk carries the end of stream; `close` ends both directions.
 */
#include "link_delay.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

namespace korvane::bench {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Large reads, so that a loaded link moves hundreds of MiB/s on one thread.
constexpr size_t kReadSize = size_t{256} << 10;
// One write gathers what is due up to this much.
constexpr size_t kWriteSize = size_t{4} << 20;
// A direction stops reading at this many queued bytes. One read in flight can still overshoot it
// by up to kReadSize, and a finished write calls `read` again.
constexpr size_t kMaxQueued = size_t{64} << 20;

// Every pending handler captures shared_from_this, so the connection lives exactly as long as some
// operation is outstanding.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The Directions keep references to client_ and server_, so those sockets must stay declared
  // before forth_ and back_.
  Connection(tcp::socket client, std::chrono::milliseconds delay)
      : client_(std::move(client)), server_(client_.get_executor()), delay_(delay),
        forth_(client_, server_), back_(server_, client_) {}

  void start(uint16_t target_port) {
    server_.async_connect({asio::ip::address_v4::loopback(), target_port},
                          [self = shared_from_this()](error_code ec) {
                            if (ec) return self->close();
                            // Keystrokes go out at once, as over a real link.
                            self->client_.set_option(tcp::no_delay(true), ec);
                            // A failed no_delay option is ignored, since ec is overwritten and not
                            // checked; both directions start reading either way.
                            self->server_.set_option(tcp::no_delay(true), ec);
                            self->read(self->forth_);
                            self->read(self->back_);
                          });
  }

 private:
  struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes;  // empty: the end of the stream
  };
  struct Direction {
    Direction(tcp::socket& from, tcp::socket& to) : from(from), to(to), timer(from.get_executor()) {}
    tcp::socket& from;
    tcp::socket& to;
    std::vector<char> buffer = std::vector<char>(kReadSize);
    std::deque<Chunk> queue;
    size_t queued = 0;  // bytes in `queue`
    std::vector<asio::const_buffer> sending;
    // Kept because the write's handler clears `sending` before it erases that many chunks from the
    // queue front.
    size_t sending_chunks = 0;
    asio::steady_timer timer;
    bool reading = false;
    bool waiting = false;  // on `timer` for the front chunk
    bool read_ended = false;
    bool write_ended = false;
  };

  void read(Direction& d) {
    // At most one read is in flight per direction.
    if (closed_ || d.reading || d.read_ended || d.queued >= kMaxQueued) return;
    d.reading = true;
    d.from.async_read_some(asio::buffer(d.buffer), [self = shared_from_this(), &d](error_code ec, size_t n) {
      d.reading = false;
      if (self->closed_) return;
      if (ec && ec != asio::error::eof) return self->close();
      // The due time is taken when the read completes: with a 40 ms delay, bytes read at t=100 ms
      // may leave at t=140 ms.
      const auto due = Clock::now() + self->delay_;
      if (ec) {
        d.read_ended = true;
        // End of stream is queued as an empty chunk behind the data. `read_ended` stops all
        // further reads.
        d.queue.push_back({due, {}});
      } else {
        d.queue.push_back({due, std::vector<char>(d.buffer.begin(), d.buffer.begin() + std::ptrdiff_t(n))});
        d.queued += n;
      }
      self->send(d);
      self->read(d);
    });
  }

  // Writes what is due at the front of the queue, or waits for it to be.
  void send(Direction& d) {
    // At most one write or timer wait per direction, so chunks leave in order.
    if (closed_ || !d.sending.empty() || d.waiting || d.queue.empty()) return;
    const auto now = Clock::now();
    if (d.queue.front().due > now) {
      d.waiting = true;
      d.timer.expires_at(d.queue.front().due);
      // The wait's error is ignored. After `close` cancels the timer, the new `send` returns at
      // once on closed_.
      d.timer.async_wait([self = shared_from_this(), &d](error_code) {
        d.waiting = false;
        self->send(d);
      });
      return;
    }
    // The end marker only reaches the front once all data before it is written, because the
    // gathering loop below stops at it.
    if (d.queue.front().bytes.empty()) {
      error_code ignored;
      d.to.shutdown(tcp::socket::shutdown_send, ignored);
      d.queue.pop_front();
      d.write_ended = true;
      // The connection closes only after both directions have passed their end of stream.
      if (forth_.write_ended && back_.write_ended) close();
      return;
    }
    size_t bytes = 0;
    for (const Chunk& c : d.queue) {
      // Gathering stops at the first chunk not yet due, at the end marker, or once 4 MiB is
      // reached. With 256 KiB chunks that is 16 per write.
      if (c.due > now || c.bytes.empty() || bytes >= kWriteSize) break;
      d.sending.push_back(asio::buffer(c.bytes));
      bytes += c.bytes.size();
    }
    d.sending_chunks = d.sending.size();
    // Reads may push_back during the write. A deque keeps references to its existing elements
    // valid then, so the gathered buffers stay good.
    asio::async_write(d.to, d.sending, [self = shared_from_this(), &d, bytes](error_code ec, size_t) {
      d.sending.clear();
      if (self->closed_) return;
      if (ec) return self->close();
      d.queue.erase(d.queue.begin(), d.queue.begin() + std::ptrdiff_t(d.sending_chunks));
      d.queued -= bytes;
      self->send(d);
      self->read(d);
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    client_.close(ignored);
    server_.close(ignored);
    forth_.timer.cancel();
    back_.timer.cancel();
  }

  tcp::socket client_;
  tcp::socket server_;
  const std::chrono::milliseconds delay_;
  Direction forth_;  // client to server
  Direction back_;   // server to client
  bool closed_ = false;
};

}  // namespace

struct LinkDelay::State {
  State(uint16_t target_port, std::chrono::milliseconds one_way) : target(target_port), delay(one_way) {
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    // Port 0 lets the system pick a free port, which is read back below.
    acceptor.bind({asio::ip::address_v4::loopback(), 0});
    acceptor.listen(asio::socket_base::max_listen_connections);
    port = acceptor.local_endpoint().port();
    accept();
    // The work guard keeps `run` from returning while no connection is open.
    thread = std::thread([this] { io.run(); });
  }
  ~State() {
    io.stop();
    thread.join();
  }

  void accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket client) {
      // After an accept error no further accept is started.
      if (ec) return;
      // Counted at accept, before the connection to the target is attempted.
      ++accepted;
      std::make_shared<Connection>(std::move(client), delay)->start(target);
      accept();
    });
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor{io};
  const uint16_t target;
  const std::chrono::milliseconds delay;
  uint16_t port = 0;
  std::atomic<uint64_t> accepted{0};
  std::thread thread;
};

LinkDelay::LinkDelay(uint16_t target_port, std::chrono::milliseconds one_way)
    : state_(std::make_unique<State>(target_port, one_way)) {}

LinkDelay::~LinkDelay() = default;

uint16_t LinkDelay::port() const { return state_->port; }

uint64_t LinkDelay::accepted() const { return state_->accepted; }

// Each `--rtt-ms` found replaces the list of an earlier one. With argv {prog, --rtt-ms, 0,20, x},
// argc becomes 2 and argv becomes {prog, x, null}.
RoundTrips take_round_trips(int& argc, char** argv) {
  RoundTrips trips;
  for (int i = 1; i < argc; ++i) {
    const char* value = nullptr;
    int taken = 1;
    if (std::strncmp(argv[i], "--rtt-ms=", 9) == 0) {
      value = argv[i] + 9;
    } else if (std::strcmp(argv[i], "--rtt-ms") == 0 && i + 1 < argc) {
      value = argv[i + 1];
      taken = 2;
    } else {
      continue;
    }
    trips.ms.clear();
    trips.asked = true;
    for (const char* p = value; *p;) {
      char* end = nullptr;
      const long ms = std::strtol(p, &end, 10);
      // A value of "0,20,80" gives {0, 20, 80}. An empty item ("20,,5"), a sign other than a
      // comma, or a number outside 0..10000 exits with status 2. A trailing comma ends the list.
      if (end == p || ms < 0 || ms > 10000 || (*end != ',' && *end != '\0')) {
        std::fprintf(stderr, "--rtt-ms takes round trips in milliseconds, such as 0,20,80; not \"%s\"\n", value);
        std::exit(2);
      }
      trips.ms.push_back(int(ms));
      p = *end == ',' ? end + 1 : end;
    }
    // Reached with an empty value such as "--rtt-ms=".
    if (trips.ms.empty()) {
      std::fprintf(stderr, "--rtt-ms takes round trips in milliseconds, such as 0,20,80\n");
      std::exit(2);
    }
    // The copy includes argv[argc], so the array stays null-terminated. Then `--i` rescans the
    // slot that now holds the next argument.
    for (int k = i; k + taken <= argc; ++k) argv[k] = argv[k + taken];
    argc -= taken;
    --i;
  }
  return trips;
}

}  // namespace korvane::bench
