// StreamSink<T>: the library's handle on a GUI stream. Copies share one
// closer; when the last copy goes, the close message is posted once.
#pragma once

#include <memory>

#include "bridge/encode.h"
#include "bridge/message.h"

namespace korvane::bridge {

template <class T>
class StreamSink {
 public:
  explicit StreamSink(DartPort port) : closer_(std::make_shared<Closer>(port)) {}

  DartPort port() const { return closer_->port; }

  // Posts one item; false when it could not be delivered. The sink keeps no
  // state: the holder decides what follows.
  bool add(T item) const { return post(closer_->port, encode_success(std::move(item))); }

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
