// Between the console's JSON and BSON, by libbson: JSON values become BSON by
// the MongoDB Extended JSON rules ({"$oid": ...}, {"$date": ...} become the
// types they name; integers that fit 32 bits Int32, other integers Int64,
// other numbers Double), and BSON values become cell texts, nested ones as
// compact relaxed Extended JSON.
#pragma once

#include <bson/bson.h>

#include <utility>
#include <optional>
#include <string>

#include "db/cell_text.h"
#include "util/result.h"

namespace korvane::db::mongo {

// An owned document. (Not a unique_ptr: bson_t's alignment attribute is
// lost on a template argument.)
class Bson {
 public:
  explicit Bson(bson_t* document) : document_(document) {}
  Bson(Bson&& other) noexcept : document_(std::exchange(other.document_, nullptr)) {}
  Bson& operator=(Bson&& other) noexcept {
    std::swap(document_, other.document_);
    return *this;
  }
  ~Bson() {
    if (document_) bson_destroy(document_);
  }
  bson_t* get() const { return document_; }
  bson_t& operator*() const { return *document_; }

 private:
  bson_t* document_;
};

// A new empty document.
Bson new_document();

// The value converted, held as the one field "v" of a document; the
// converter's description when Extended JSON cannot say it.
Result<Bson> to_bson_value(const Json& value);
// The converted value as a document; "expected a JSON object" for anything
// else (also an object that Extended JSON reads as another type).
Result<Bson> json_to_document(const Json& value);
// The type of the held value of `to_bson_value`, and it as a document of its
// own (the elements of an array under "0", "1", ...).
bson_type_t held_type(const bson_t& holder);
Bson held_document(const bson_t& holder);

// A text "_id" of 24 hexadecimal digits becomes the ObjectId it spells, in
// its place among the fields; any other document is left as it is.
void coerce_object_id(Bson& document);

// The cell text of one value: absent for null and undefined.
std::optional<std::string> bson_to_cell(const bson_iter_t& value);
// The type names the column listing shows ("int32", "objectId", "mixed", ...).
std::string bson_type_name(bson_type_t type);
// The value as compact relaxed Extended JSON, or nothing when libbson cannot
// write it (text that is not UTF-8, say).
std::optional<std::string> relaxed_json(const bson_iter_t& value);

}  // namespace korvane::db::mongo
