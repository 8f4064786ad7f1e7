// StreamSink<T>: the library's handle on a GUI stream. Copies share one
// closer; when the last copy goes, the close message is posted once.
#pragma once

#include <concepts>
#include <memory>

#include "bridge/encode.h"
#include "bridge/message.h"
#include "util/handed_output.h"

namespace korvane::bridge {

template <class T>
class StreamSink {
 public:
  explicit StreamSink(DartPort port) : closer_(std::make_shared<Closer>(port)) {}

  DartPort port() const { return closer_->port; }

  // Posts one item; false when it could not be delivered. The sink keeps no
  // state: the holder decides what follows.
  bool add(T item) const { return post(closer_->port, encode_success(std::move(item))); }

  // Posts a piece of the calling thread's output (a terminal's), counted
  // until the GUI releases it, so that the thread can give back what the
  // GUI freed of it (util/handed_output.h).
  bool add_output(Bytes item) const
    requires std::same_as<T, Bytes>
  {
    auto& handed = HandedOutput::of_this_thread();
    if (!post(closer_->port, encode_success(CountedBytes{std::move(item), handed.held()}))) return false;
    handed.handed(HandedOutput::Clock::now());
    return true;
  }

 private:
  struct Closer {
    explicit Closer(DartPort p) : port(p) {}
    ~Closer() { post(port, make_stream_close()); }
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    DartPort port;
  };
  std::shared_ptr<Closer> closer_;
};

}  // namespace korvane::bridge
