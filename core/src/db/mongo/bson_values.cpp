/*
 * Moves values between the console's JSON and libbson, in both directions. To convert,
 * to_bson_value wraps any JSON value as the one field "v" of an object text, so that libbson's
 * Extended JSON reader also handles scalars and arrays. held_type and held_document then read that
 * field back, and json_to_document chains the three steps for objects. To show a value,
 * bson_to_cell gives the common types their own text and passes the rest to relaxed_json, which
 * wraps the value the same way and compacts libbson's output.
 */
#include "db/mongo/bson_values.h"

#include <string_view>

#include "text_helpers.h"
#include "util/c_locale.h"

namespace korvane::db::mongo {

namespace {

constexpr const char* kHeld = "v";
constexpr const char* kNotAnObject = "expected a JSON object";

// The instants RFC 3339 can write: years 0000 to 9999, in milliseconds.
constexpr int64_t kFirstRfc3339Ms = -62'167'219'200'000;
constexpr int64_t kLastRfc3339Ms = 253'402'300'799'999;

// Positions `iter` on the "v" field; false when the holder has none.
bool find_held(const bson_t& holder, bson_iter_t& iter) { return bson_iter_init_find(&iter, &holder, kHeld); }

std::string date_cell(const bson_iter_t& value) {
  int64_t ms = bson_iter_date_time(&value);
  // Both bounds are inclusive; an instant outside them, or one datetime_text refuses, falls to the
  // Extended JSON text below.
  if (ms >= kFirstRfc3339Ms && ms <= kLastRfc3339Ms) {
    // Floor division, so times before 1970 stay correct: ms = -1 gives seconds 0 and rest -1,
    // corrected to seconds -1 and rest 999, which is 999,000,000 nanoseconds.
    int64_t seconds = ms / 1000;
    int64_t rest = ms % 1000;
    if (rest < 0) {
      rest += 1000;
      --seconds;
    }
    if (auto text = datetime_text(seconds, static_cast<uint32_t>(rest * 1'000'000), true)) return *text;
  }
  // An empty cell when libbson cannot write the value either.
  return relaxed_json(value).value_or("");
}

}  // namespace

Bson new_document() { return Bson(bson_new()); }

Result<Bson> to_bson_value(const Json& value) {
  // A value of 5 becomes the text {"v":5}, which libbson reads as an Int32 field.
  std::string text = std::string("{\"") + kHeld + "\":" + compact_json(value) + "}";
  bson_error_t error;
  // libbson reads numbers with the process's decimal point.
  CLocaleOnThread c_locale;
  bson_t* holder = bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()), static_cast<ssize_t>(text.size()),
                                      &error);
  // libbson returns no document when it cannot parse the text; its message goes back to the caller
  // as it is.
  if (!holder) return Err{std::string(error.message)};
  return Bson(holder);
}

bson_type_t held_type(const bson_t& holder) {
  bson_iter_t iter;
  // BSON_TYPE_EOD stands for "no held value".
  return find_held(holder, iter) ? bson_iter_type(&iter) : BSON_TYPE_EOD;
}

Bson held_document(const bson_t& holder) {
  bson_iter_t iter;
  // Any other held type gives an empty document rather than an error, so callers check held_type
  // first.
  if (!find_held(holder, iter) || !(BSON_ITER_HOLDS_DOCUMENT(&iter) || BSON_ITER_HOLDS_ARRAY(&iter)))
    return new_document();
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  if (BSON_ITER_HOLDS_DOCUMENT(&iter)) bson_iter_document(&iter, &length, &data);
  else bson_iter_array(&iter, &length, &data);
  // The copy owns its bytes and outlives `holder`; data that libbson refuses gives an empty
  // document instead.
  bson_t* copy = bson_new_from_data(data, length);
  return copy ? Bson(copy) : new_document();
}

Result<Bson> json_to_document(const Json& value) {
  // The first check rejects arrays and scalars. The second catches objects such as {"$oid": ...},
  // which Extended JSON turns into another type.
  if (!value.is_object()) return Err{std::string(kNotAnObject)};
  auto holder = to_bson_value(value);
  if (!holder) return Err{std::move(holder.error())};
  if (held_type(**holder) != BSON_TYPE_DOCUMENT) return Err{std::string(kNotAnObject)};
  return held_document(**holder);
}

void coerce_object_id(Bson& document) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, document.get(), "_id") || !BSON_ITER_HOLDS_UTF8(&iter)) return;
  uint32_t length = 0;
  const char* text = bson_iter_utf8(&iter, &length);
  // Only a text of exactly 24 characters that libbson accepts as ObjectId hex is converted.
  if (length != 24 || !bson_oid_is_valid(text, length)) return;
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, text);
  // Rebuilt field by field so that "_id" keeps its place.
  Bson coerced = new_document();
  bool replaced = false;
  // The same iterator restarts at the first field. Only the first "_id" is replaced; any later
  // duplicate is copied as it stands.
  bson_iter_init(&iter, document.get());
  while (bson_iter_next(&iter)) {
    if (!replaced && std::string_view(bson_iter_key(&iter)) == "_id") {
      bson_append_oid(coerced.get(), "_id", 3, &oid);
      replaced = true;
    } else {
      bson_append_iter(coerced.get(), bson_iter_key(&iter), static_cast<int>(bson_iter_key_len(&iter)), &iter);
    }
  }
  // The move swaps the two documents, so the old one is freed when `coerced` goes out of scope.
  document = std::move(coerced);
}

std::optional<std::string> relaxed_json(const bson_iter_t& value) {
  // libbson writes whole documents, with blanks between the tokens: the
  // value goes into one as its only field, and the text is written again
  // compactly (and keeps the field order).
  Bson holder = new_document();
  if (!bson_append_iter(holder.get(), kHeld, 1, &value)) return std::nullopt;
  // libbson writes numbers with the process's decimal point.
  CLocaleOnThread c_locale;
  char* text = bson_as_relaxed_extended_json(holder.get(), nullptr);
  if (!text) return std::nullopt;
  // Parsed without exceptions: a failure shows as a discarded value.
  Json parsed = Json::parse(text, nullptr, false);
  // Freed before the checks, so no path leaks the text.
  bson_free(text);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains(kHeld)) return std::nullopt;
  return compact_json(parsed[kHeld]);
}

std::optional<std::string> bson_to_cell(const bson_iter_t& value) {
  switch (bson_iter_type(&value)) {
    case BSON_TYPE_NULL:
    // No cell at all, which is distinct from an empty text.
    case BSON_TYPE_UNDEFINED: return std::nullopt;
    case BSON_TYPE_DOUBLE: return float_text(bson_iter_double(&value));
    case BSON_TYPE_UTF8: {
      uint32_t length = 0;
      const char* text = bson_iter_utf8(&value, &length);
      // Bytes that are not valid UTF-8 are replaced, and long texts are capped.
      return cap_cell_text(utf8_lossy(std::string_view(text, length)));
    }
    case BSON_TYPE_BOOL: return bson_iter_bool(&value) ? "true" : "false";
    case BSON_TYPE_INT32: return std::to_string(bson_iter_int32(&value));
    case BSON_TYPE_INT64: return std::to_string(bson_iter_int64(&value));
    case BSON_TYPE_OID: {
      // 24 hex digits plus the terminator.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&value), hex);
      return std::string(hex);
    }
    case BSON_TYPE_DATE_TIME: return date_cell(value);
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t decimal;
      char text[BSON_DECIMAL128_STRING];
      // A value that will not read as a decimal gives an empty cell.
      if (!bson_iter_decimal128(&value, &decimal)) return std::string();
      bson_decimal128_to_string(&decimal, text);
      return std::string(text);
    }
    default:
      // Documents, arrays and the rare types: their Extended JSON text.
      return cap_cell_text(relaxed_json(value).value_or(""));
  }
}

std::string bson_type_name(bson_type_t type) {
  switch (type) {
    case BSON_TYPE_DOUBLE: return "double";
    case BSON_TYPE_UTF8: return "string";
    case BSON_TYPE_ARRAY: return "array";
    case BSON_TYPE_DOCUMENT: return "object";
    case BSON_TYPE_BOOL: return "bool";
    case BSON_TYPE_NULL: return "null";
    case BSON_TYPE_REGEX: return "regex";
    case BSON_TYPE_INT32: return "int32";
    case BSON_TYPE_INT64: return "int64";
    case BSON_TYPE_TIMESTAMP: return "timestamp";
    case BSON_TYPE_BINARY: return "binary";
    case BSON_TYPE_OID: return "objectId";
    case BSON_TYPE_DATE_TIME: return "date";
    case BSON_TYPE_DECIMAL128: return "decimal128";
    // Every other type, such as symbols or min and max keys, is shown as "mixed".
    default: return "mixed";
  }
}

}  // namespace korvane::db::mongo
