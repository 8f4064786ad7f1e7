// What a Redis server answers, cut into reads of any size and fed to one
// reply parser as the client feeds it: replies one after the other, each
// within the memory limit and shown as the console shows it, until the
// bytes run out or a protocol error.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "db/redis/redis_console.h"
#include "db/redis/redis_protocol.h"

using namespace korvane::db;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  redis::ReplyParser parser;
  std::string buffer;
  size_t pos = 0;
  for (;;) {
    auto parsed = parser.parse(buffer, pos);
    if (!parsed) return 0;
    if (*parsed) {
      (void)redis::reply_text((*parsed)->value());
      continue;  // the next reply starts where this one ended
    }
    if (input.remaining_bytes() == 0) return 0;
    // Keep only what the parser has not used yet, then read on.
    buffer.erase(0, pos);
    pos = 0;
    buffer += input.ConsumeRandomLengthString(4096);
  }
}
