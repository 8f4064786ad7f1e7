/*
 * Posts land in per-port inboxes that tests can wait on. post, the registered posting function,
 * first checks that every string in the message is strict UTF-8. Then, under one mutex, it
 * deep-copies the message into a Value tree, queues it on the port's inbox and wakes one waiter.
 * next and next_reply block on that inbox's condition variable, while drain empties it without
 * waiting. A port must be opened before posts to it succeed: a post to an unknown or closed port
 * returns false.
 */
#include "support/fake_gui.h"

#include <algorithm>

namespace korvane::test {

ByteBlock::ByteBlock(std::vector<uint8_t> copy) {
  // data_ and size_ point into the heap vector, which owner_ keeps alive and in place however
  // often the ByteBlock is copied or moved.
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(copy));
  data_ = owned->data();
  size_ = owned->size();
  owner_ = std::move(owned);
}

ByteBlock ByteBlock::adopt(const DartCObject& external) {
  const auto& t = external.value.as_external_typed_data;
  ByteBlock block;
  block.data_ = t.data;
  block.size_ = static_cast<size_t>(t.length);
  DartHandleFinalizer release = t.callback;
  // The deleter runs the buffer's finalizer once the last copy of owner_ goes, passing null as the
  // first argument and the peer as the second.
  block.owner_ = std::shared_ptr<const void>(t.peer, [release](const void* peer) {
    release(nullptr, const_cast<void*>(peer));
  });
  return block;
}

bool operator==(const ByteBlock& a, const ByteBlock& b) { return std::ranges::equal(a, b); }
bool operator==(const ByteBlock& a, const std::vector<uint8_t>& b) { return std::ranges::equal(a, b); }

FakeGui& FakeGui::inbox() {
  // Allocated once and never deleted, so the object outlives other static objects during exit.
  static FakeGui* gui = new FakeGui;
  return *gui;
}

DartPort FakeGui::open_port() {
  std::lock_guard lock(mutex_);
  // Port numbers start at 1000 and only grow, so a closed port's number is never handed out again.
  DartPort port = next_port_++;
  // operator[] creates an empty inbox for the new port.
  open_[port];
  return port;
}

void FakeGui::close_port(DartPort port) {
  std::lock_guard lock(mutex_);
  open_.erase(port);
}

Value FakeGui::copy(const DartCObject* o) {
  Value v;
  v.type = o->type;
  switch (o->type) {
    case DartCObject_kNull: break;
    case DartCObject_kBool: v.b = o->value.as_bool; break;
    case DartCObject_kInt32: v.i = o->value.as_int32; break;
    case DartCObject_kInt64: v.i = o->value.as_int64; break;
    case DartCObject_kDouble: v.d = o->value.as_double; break;
    case DartCObject_kString: v.s = o->value.as_string; break;
    case DartCObject_kArray:
      // Arrays are copied recursively, element by element, so nested arrays become nested Values.
      for (intptr_t k = 0; k < o->value.as_array.length; ++k) v.items.push_back(copy(o->value.as_array.values[k]));
      break;
    case DartCObject_kTypedData: {
      const auto& t = o->value.as_typed_data;
      v.bytes = ByteBlock(std::vector<uint8_t>(t.values, t.values + t.length));
      break;
    }
    case DartCObject_kExternalTypedData: {
      v.bytes = ByteBlock::adopt(*o);
      // The count is only ever raised inside post, which holds mutex_.
      ++external_buffers_;
      break;
    }
  }
  return v;
}

namespace {

// Strict UTF-8, written here apart from the library's own decoder so that
// the two check each other: shortest forms only, no surrogates, nothing
// above U+10FFFF.
bool strict_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // A lead byte of the form 110xxxxx takes one continuation byte, 1110xxxx takes two and
    // 11110xxxx takes three. Continuation bytes, and 0xF8 and above, yield 4, which is rejected.
    size_t extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : 4;
    // The check size - i <= extra is true when fewer than extra bytes follow the lead byte.
    if (extra == 4 || text.size() - i <= extra) return false;  // no lead byte, or cut short
    // The mask keeps the lead's payload bits: 0x1F for two-byte forms, 0x0F for three-byte forms
    // and 0x07 for four-byte forms.
    char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = cp << 6 | (next & 0x3F);
    }
    static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0, which is below kLeast[1] = 0x80, so it is rejected as an
    // overlong form.
    if (cp < kLeast[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Whether the Dart VM would take the message: its writer fails the whole
// post for a string that is not UTF-8.
bool postable(const DartCObject* o) {
  switch (o->type) {
    case DartCObject_kString: return strict_utf8(o->value.as_string);
    case DartCObject_kArray:
      for (intptr_t k = 0; k < o->value.as_array.length; ++k) {
        if (!postable(o->value.as_array.values[k])) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace

bool FakeGui::post(DartPort port, DartCObject* message) {
  if (!postable(message)) return false;
  auto& gui = inbox();
  std::lock_guard lock(gui.mutex_);
  auto it = gui.open_.find(port);
  if (it == gui.open_.end()) return false;
  // The copy is made under the lock, so adopted buffers are counted and queued together.
  it->second.messages.push_back(gui.copy(message));
  it->second.arrived.notify_one();
  return true;
}

std::optional<Value> FakeGui::next(DartPort port, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  auto it = open_.find(port);
  if (it == open_.end()) return std::nullopt;
  Inbox& inbox = it->second;  // map nodes stay put while other ports come and go
  // Returns nothing on timeout. The inbox reference stays valid while waiting, but not if the same
  // port is closed during the wait.
  if (!inbox.arrived.wait_for(lock, timeout, [&] { return !inbox.messages.empty(); })) return std::nullopt;
  Value v = std::move(inbox.messages.front());
  inbox.messages.pop_front();
  return v;
}

std::optional<Reply> FakeGui::next_reply(DartPort port, std::chrono::milliseconds timeout) {
  auto v = next(port, timeout);
  // A reply must be an array holding at least its kind; anything else reads as no reply.
  if (!v || v->type != DartCObject_kArray || v->items.empty()) return std::nullopt;
  Reply r;
  // The kind is read from the integer field whatever the element's type.
  r.kind = static_cast<int32_t>(v->items[0].i);
  if (v->items.size() > 1) r.payload = std::move(v->items[1]);
  return r;
}

std::vector<Value> FakeGui::drain(DartPort port) {
  std::lock_guard lock(mutex_);
  auto it = open_.find(port);
  if (it == open_.end()) return {};
  // Values are copied out; ByteBlocks share their bytes rather than duplicating them.
  std::vector<Value> out(it->second.messages.begin(), it->second.messages.end());
  it->second.messages.clear();
  return out;
}

size_t FakeGui::external_buffers() const {
  std::lock_guard lock(mutex_);
  return external_buffers_;
}

}  // namespace korvane::test
