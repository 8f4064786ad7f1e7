#include "bridge/message.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "bridge/memory_return.h"
#include "log.h"
#include "text_helpers.h"
#include "util/big_blocks.h"
#include "util/kept_blocks.h"
#include "util/standard_streams.h"

namespace korvane::bridge {

namespace {

std::atomic<DartPostCObjectFn> g_post_fn{nullptr};

DartCObject* new_object(DartCObjectType type) {
  auto* o = static_cast<DartCObject*>(std::calloc(1, sizeof(DartCObject)));
  if (!o) std::abort();
  o->type = type;
  return o;
}

// The peer of a buffer handed to the GUI: what its release gives back and,
// for a counted buffer, counts off.
struct HandedBlock {
  void* block = nullptr;
  size_t size = 0;
  std::shared_ptr<HeldBytes> held;
};

// After a successful post the receiver owns the external buffers; otherwise
// they are released here as the receiver would have. Returns the bytes the
// tree's objects, strings and arrays took.
size_t free_tree(DartCObject* o, bool free_external) {
  if (!o) return 0;
  size_t freed = sizeof(DartCObject);
  switch (o->type) {
    case DartCObject_kString: {
      // Every string's block is given back as its text and the NUL.
      const size_t size = std::strlen(o->value.as_string) + 1;
      freed += size;
      big_blocks::give_back(const_cast<char*>(o->value.as_string), size);
      break;
    }
    case DartCObject_kArray:
      for (intptr_t i = 0; i < o->value.as_array.length; ++i) freed += free_tree(o->value.as_array.values[i], free_external);
      freed += static_cast<size_t>(o->value.as_array.length) * sizeof(DartCObject*);
      std::free(o->value.as_array.values);
      break;
    case DartCObject_kExternalTypedData:
      if (free_external) o->value.as_external_typed_data.callback(nullptr, o->value.as_external_typed_data.peer);
      break;
    default: break;
  }
  std::free(o);
  return freed;
}

constexpr const char* kPostWarning =
    "Fail to post message to Dart. (If happen during Flutter hot restart, this may not be a problem.)";

void warn_post_failed() {
  auto level = log::max_level();
  if (level && *level <= log::Level::Warn) {
    log::warn("korvane_core::bridge", "{}", kPostWarning);
  } else {
    write_standard(StandardStream::Output, std::string(kPostWarning) + "\n");
  }
}

}  // namespace

void MessageDeleter::operator()(DartCObject* object) const { free_tree(object, true); }

Message make_null() { return Message(new_object(DartCObject_kNull)); }

Message make_bool(bool v) {
  Message m(new_object(DartCObject_kBool));
  m->value.as_bool = v;
  return m;
}

Message make_int32(int32_t v) {
  Message m(new_object(DartCObject_kInt32));
  m->value.as_int32 = v;
  return m;
}

Message make_int64(int64_t v) {
  Message m(new_object(DartCObject_kInt64));
  m->value.as_int64 = v;
  return m;
}

Message make_double(double v) {
  Message m(new_object(DartCObject_kDouble));
  m->value.as_double = v;
  return m;
}

// Every string of every reply and stream item is made here. The GUI's VM
// refuses a whole message that holds a string which is not UTF-8, so text
// from outside (a driver's catalogue, a server's message, a file name) is
// repaired here, once, rather than trusted; a NUL would end the string
// early, so it is marked the same way instead of cutting the text short.
Message make_string(std::string_view text) {
  std::optional<std::string> repaired = utf8_lossy_without_nul(text);
  if (repaired) text = *repaired;
  char* copy = static_cast<char*>(big_blocks::take(text.size() + 1));
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  Message m(new_object(DartCObject_kString));
  m->value.as_string = copy;
  return m;
}

Message make_text(TextBlock text) {
  if (utf8_lossy_without_nul(text.view())) return make_string(text.view());
  Message m(new_object(DartCObject_kString));
  m->value.as_string = text.release();
  return m;
}

Message make_array(std::vector<Message> items) {
  Message m(new_object(DartCObject_kArray));
  if (!items.empty()) {
    auto** values = static_cast<DartCObject**>(std::calloc(items.size(), sizeof(DartCObject*)));
    if (!values) std::abort();
    for (size_t i = 0; i < items.size(); ++i) values[i] = items[i].release();
    m->value.as_array.values = values;
  }
  m->value.as_array.length = static_cast<intptr_t>(items.size());
  return m;
}

Message make_bytes(Bytes bytes) {
  if (bytes.empty()) {
    Message m(new_object(DartCObject_kTypedData));
    m->value.as_typed_data.type = DartTypedData_kUint8;
    m->value.as_typed_data.length = 0;
    m->value.as_typed_data.values = nullptr;
    return m;
  }
  Message m(new_object(DartCObject_kExternalTypedData));
  auto& ext = m->value.as_external_typed_data;
  ext.type = DartTypedData_kUint8;
  ext.length = static_cast<intptr_t>(bytes.size());
  ext.data = bytes.release();
  ext.peer = new HandedBlock{ext.data, static_cast<size_t>(ext.length), nullptr};
  ext.callback = &korvane_release_u8_buffer;
  return m;
}

Message make_counted_bytes(Bytes bytes, std::shared_ptr<HeldBytes> held) {
  Message m = make_bytes(std::move(bytes));
  if (m->type != DartCObject_kExternalTypedData) return m;
  auto& ext = m->value.as_external_typed_data;
  held->handed_over(static_cast<size_t>(ext.length));
  static_cast<HandedBlock*>(ext.peer)->held = std::move(held);
  return m;
}

Message make_reply(ReplyKind kind, Message payload) {
  std::vector<Message> items;
  items.push_back(make_int32(static_cast<int32_t>(kind)));
  items.push_back(std::move(payload));
  return make_array(std::move(items));
}

Message make_stream_close() {
  std::vector<Message> items;
  items.push_back(make_int32(static_cast<int32_t>(ReplyKind::StreamClosed)));
  return make_array(std::move(items));
}

bool post(DartPort port, Message message) {
  DartPostCObjectFn fn = g_post_fn.load(std::memory_order_acquire);
  bool delivered = fn && fn(port, message.get());
  give_back_memory_after_post(free_tree(message.release(), !delivered));
  if (!delivered) warn_post_failed();
  return delivered;
}

Message make_panic_reply(std::string_view text) { return make_reply(ReplyKind::Panic, make_string(text)); }

void post_panic(DartPort port, std::string_view text) { post(port, make_panic_reply(text)); }

}  // namespace korvane::bridge

extern "C" {

void store_dart_post_cobject(DartPostCObjectFn fn) {
  korvane::bridge::g_post_fn.store(fn, std::memory_order_release);
}

void korvane_release_u8_buffer(void* /*isolate_callback_data*/, void* peer) {
  std::unique_ptr<korvane::bridge::HandedBlock> handed(static_cast<korvane::bridge::HandedBlock*>(peer));
  if (handed->held) handed->held->released(handed->size);
  korvane::kept_blocks::give_back(handed->block, handed->size);
}

}  // extern "C"
