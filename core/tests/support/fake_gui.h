// A stand-in for the GUI's side of the bridge: it registers a posting
// function through the real export, turns every posted message into a Value
// tree as the Dart VM would (copying typed data, adopting handed-over
// buffers and releasing them through their callbacks once the last Value
// that holds them goes), and lets a test wait for what arrived on a port.
#pragma once

#include <korvane_core.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::test {

// The bytes of typed data: a copy of them, or an adopted buffer that Values
// share without copying, as the VM's objects do.
class ByteBlock {
 public:
  using value_type = uint8_t;
  using const_iterator = const uint8_t*;
  using iterator = const_iterator;

  ByteBlock() = default;
  explicit ByteBlock(std::vector<uint8_t> copy);
  // Takes over external typed data; its callback runs when the last holder goes.
  static ByteBlock adopt(const DartCObject& external);

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }
  uint8_t operator[](size_t k) const { return data_[k]; }
  operator std::vector<uint8_t>() const { return {begin(), end()}; }

  friend bool operator==(const ByteBlock& a, const ByteBlock& b);
  friend bool operator==(const ByteBlock& a, const std::vector<uint8_t>& b);

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

struct Value {
  DartCObjectType type = DartCObject_kNull;
  bool b = false;
  int64_t i = 0;  // int32 and int64
  double d = 0;
  std::string s;
  std::vector<Value> items;
  ByteBlock bytes;  // typed and external typed data

  bool is_null() const { return type == DartCObject_kNull; }
  const Value& operator[](size_t k) const { return items.at(k); }
};

// A reply on a call's port: [kind, payload] (payload null for kind 2).
struct Reply {
  int32_t kind = -1;
  Value payload;
};

class FakeGui {
 public:
  // Registers the posting function on first use (through the linked export).
  static FakeGui& instance();
  // The same inbox without registering anything: for a GUI that registers
  // post_function() itself, e.g. with a library it loaded.
  static FakeGui& inbox();
  static DartPostCObjectFn post_function() { return &FakeGui::post; }

  DartPort open_port();
  // Posts to a closed port fail, as after a GUI restart.
  void close_port(DartPort port);

  std::optional<Value> next(DartPort port, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::optional<Reply> next_reply(DartPort port, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Messages that arrived so far, without waiting.
  std::vector<Value> drain(DartPort port);

  // External buffers adopted so far.
  size_t external_buffers() const;

  // Makes registration undone/redone for the tests of a missing function.
  static void unregister();
  static void reregister();

 private:
  FakeGui() = default;
  static bool post(DartPort port, DartCObject* message);
  Value copy(const DartCObject* o);

  // One inbox per open port, each with its own wake-up, so a post wakes only
  // the thread waiting on that port.
  struct Inbox {
    std::deque<Value> messages;
    std::condition_variable arrived;
  };

  mutable std::mutex mutex_;
  std::map<DartPort, Inbox> open_;
  DartPort next_port_ = 1000;
  size_t external_buffers_ = 0;
};

// Wire arguments built with the library's own allocators.
wire_cst_list_prim_u_8_strict* wire_text(std::string_view text);
wire_cst_list_prim_u_8_strict* wire_bytes(const std::vector<uint8_t>& bytes);
wire_cst_list_String* wire_texts(const std::vector<std::string>& texts);

// Opens a port, runs `start(port)` (which calls an export) and waits for the reply.
template <class Start>
Reply call(Start&& start, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto& gui = FakeGui::instance();
  DartPort port = gui.open_port();
  start(port);
  auto reply = gui.next_reply(port, timeout);
  gui.close_port(port);
  return reply ? std::move(*reply) : Reply{};
}

// Calls `start(port, k)` for k = 0, 1, ... count - 1 back to back, each with
// a port of its own and none waiting for a reply, as a GUI sends a burst of
// keystrokes; then waits for every reply, in call order.
template <class Start>
std::vector<Reply> burst(size_t count, Start&& start) {
  auto& gui = FakeGui::instance();
  std::vector<DartPort> ports;
  for (size_t k = 0; k < count; ++k) {
    ports.push_back(gui.open_port());
    start(ports.back(), k);
  }
  std::vector<Reply> replies;
  for (DartPort port : ports) {
    auto reply = gui.next_reply(port);
    gui.close_port(port);
    replies.push_back(reply ? std::move(*reply) : Reply{});
  }
  return replies;
}

}  // namespace korvane::test
