// The MongoDB console's outside input, chosen by the first byte:
//   'c' a console line typed by the user: parsed, gated for read-only mode,
//       its JSON values converted to BSON by the Extended JSON rules (with
//       the "_id" coercion of filters) and shown again as cells;
//   'd' a document as a server sends it: every field shown as its cell;
//   'w' what a server sends on a connection, in pieces of any size, through
//       the framing check that stands before the driver.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <variant>

#include "db/mongo/bson_values.h"
#include "db/mongo/mongo_command.h"
#include "db/mongo/mongo_wire.h"
#include "db_readonly/guard.h"
#include "text_helpers.h"

using namespace korvane;
using namespace korvane::db::mongo;

namespace {

void show_fields(const bson_t& document) {
  bson_iter_t iter;
  if (!bson_iter_init(&iter, &document)) return;
  while (bson_iter_next(&iter)) {
    (void)bson_to_cell(iter);
    (void)bson_type_name(bson_iter_type(&iter));
  }
}

void convert(const db::Json& value, bool coerce) {
  auto held = to_bson_value(value);
  if (held) {
    (void)held_type(**held);
    Bson document = held_document(**held);
    show_fields(*document);
  }
  auto document = json_to_document(value);
  if (!document) return;
  if (coerce) coerce_object_id(*document);
  show_fields(**document);
}

void console_line(std::string_view text) {
  // The bridge hands over valid UTF-8 only.
  if (utf8_error(text)) return;
  auto command = parse_command(text);
  if (!command) return;
  (void)db_readonly::check_mongo_command(*command);
  std::visit(
      [](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, InsertOne>) convert(c.document, false);
        if constexpr (std::is_same_v<C, UpdateOne>) {
          convert(c.filter, true);
          convert(c.update, false);
        }
        if constexpr (std::is_same_v<C, DeleteOne>) convert(c.filter, true);
        if constexpr (std::is_same_v<C, Aggregate>) convert(c.pipeline, false);
        if constexpr (std::is_same_v<C, Find>) {
          if (c.filter) convert(*c.filter, false);
        }
      },
      *command);
}

void server_document(std::string_view bytes) {
  bson_t document;
  if (!bson_init_static(&document, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return;
  show_fields(document);
}

void server_stream(FuzzedDataProvider& input) {
  ReplyFrames frames;
  while (input.remaining_bytes() > 0) {
    std::string piece = input.ConsumeRandomLengthString(4096);
    if (frames.feed(piece)) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 'c': console_line(rest); break;
    case 'd': server_document(rest); break;
    case 'w': {
      FuzzedDataProvider input(data + 1, size - 1);
      server_stream(input);
      break;
    }
    default: break;
  }
  return 0;
}
