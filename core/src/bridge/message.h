// Message objects posted to the GUI, and the posting itself.
#pragma once

#include <korvane_core.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/held_bytes.h"
#include "util/text_block.h"

namespace korvane::bridge {

enum class ReplyKind : int32_t { Success = 0, Error = 1, StreamClosed = 2, Panic = 3 };

// Frees a message tree that was never posted: strings, arrays and the byte
// buffers it would have handed over.
struct MessageDeleter {
  void operator()(DartCObject* object) const;
};
using Message = std::unique_ptr<DartCObject, MessageDeleter>;

Message make_null();
Message make_bool(bool v);
Message make_int32(int32_t v);
Message make_int64(int64_t v);
Message make_double(double v);
// Always valid UTF-8 without NUL: each invalid sequence and each NUL byte
// of `text` becomes U+FFFD.
Message make_string(std::string_view text);
// The same, taking the block as the string itself where it needs no repair,
// so that a large text is not copied once more.
Message make_text(TextBlock text);
Message make_array(std::vector<Message> items);
// Hands the buffer over without a copy (external typed data); an empty one
// becomes ordinary typed data of length 0.
Message make_bytes(Bytes bytes);
// The same, the buffer counting in `held` until the GUI releases it.
Message make_counted_bytes(Bytes bytes, std::shared_ptr<HeldBytes> held);

Message make_reply(ReplyKind kind, Message payload);
Message make_stream_close();

// Posts through the registered function. Returns false (and releases the
// message, buffers included) when none is registered or the port is closed.
bool post(DartPort port, Message message);

// Panic reply: kind 3 with the text.
Message make_panic_reply(std::string_view text);
void post_panic(DartPort port, std::string_view text);

}  // namespace korvane::bridge
