// A long link on loopback, for the benchmarks that race another client: a
// TCP proxy on 127.0.0.1 in front of a target port that holds every byte
// for a fixed one-way delay in each direction, with no loss and no rate
// limit. Each direction is a queue of what was read, stamped with the time
// it may leave, so bytes stream continuously and the delay costs round
// trips, not throughput. End of stream follows its data after the same
// delay; a reset or a write that fails closes both sides. A direction stops
// reading while 64 MiB wait in its queue, so a reader that stops costs
// bounded memory.
//
// The proxy accepts at once, so a connection's handshake costs nothing;
// only what travels over it waits. It counts the connections it accepted,
// so that a benchmark can charge each the round trip a real link would.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvane::bench {

class LinkDelay {
 public:
  // Listens on a free port of 127.0.0.1 and carries each connection to
  // 127.0.0.1:target_port, on a thread of its own until destruction.
  LinkDelay(uint16_t target_port, std::chrono::milliseconds one_way);
  ~LinkDelay();
  LinkDelay(const LinkDelay&) = delete;
  LinkDelay& operator=(const LinkDelay&) = delete;

  uint16_t port() const;
  // Connections accepted so far: once a client has had an answer over a
  // connection, that connection is counted.
  uint64_t accepted() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// How a client reaches target_port over a link of `rtt_ms` round trip: the
// target itself at 0, else through a LinkDelay of half that each way.
class Link {
 public:
  Link(uint16_t target_port, int rtt_ms)
      : delay_(rtt_ms > 0 ? std::make_unique<LinkDelay>(target_port, std::chrono::milliseconds(rtt_ms) / 2) : nullptr),
        port_(delay_ ? delay_->port() : target_port) {}
  uint16_t port() const { return port_; }
  // The connections made over the link so far (none counted at 0 ms).
  uint64_t accepted() const { return delay_ ? delay_->accepted() : 0; }

 private:
  std::unique_ptr<LinkDelay> delay_;
  uint16_t port_;
};

// The round trips a benchmark runs at, in milliseconds: "--rtt-ms 0,20,80"
// (or "--rtt-ms=0,20,80"), taken out of argv so that the program's other
// option parsing does not see it. {0} when absent; exits naming the option
// when its value is not a list of whole numbers.
struct RoundTrips {
  std::vector<int> ms{0};
  bool asked = false;  // the option was given
  // Whether loopback (0 ms) is among them: the programs' own loopback
  // figures run then.
  bool loopback() const { return std::find(ms.begin(), ms.end(), 0) != ms.end(); }
};
RoundTrips take_round_trips(int& argc, char** argv);

}  // namespace korvane::bench
