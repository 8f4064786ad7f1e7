// Turning the library's values into message objects: one rule for every
// result, list element, optional value and stream item.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "bridge/message.h"
#include "util/big_string.h"
#include "util/bytes.h"
#include "util/held_bytes.h"
#include "util/result.h"
#include "util/text_block.h"

namespace korvane::bridge {

// encode spreads fields() with std::apply into auto& parameters and moves from each one. fields()
// must therefore yield lvalue elements, such as a tuple of references, and a record is encoded as
// an array of its fields in order.
template <class T>
concept Record = requires(T& t) { t.fields(); };

// Declared ahead so that the optional, vector and record branches can recurse into their element
// types.
template <class T>
Message encode(T&& value);

namespace detail {
// These match only std::optional and std::vector themselves; any other container reaches the
// record check or the static_assert.
template <class>
inline constexpr bool is_optional = false;
template <class U>
inline constexpr bool is_optional<std::optional<U>> = true;
template <class>
inline constexpr bool is_vector = false;
template <class U>
inline constexpr bool is_vector<std::vector<U>> = true;
}  // namespace detail

// Values are consumed: byte lists give their buffers to the message.
template <class T>
Message encode(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, std::monostate>) {
    return make_null();
  } else if constexpr (std::is_same_v<V, bool>) {
    return make_bool(value);
  } else if constexpr (std::is_same_v<V, uint8_t> || std::is_same_v<V, uint16_t> || std::is_same_v<V, int8_t> ||
                       std::is_same_v<V, int16_t> || std::is_same_v<V, int32_t>) {
    // Every type here fits in int32; for example, a uint16_t of 65535 stays 65535.
    return make_int32(static_cast<int32_t>(value));
  } else if constexpr (std::is_same_v<V, uint32_t>) {
    // For example, 0xFFFFFFFF arrives as 4294967295, not as -1.
    return make_int64(static_cast<int64_t>(value));  // zero-extended
  } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t>) {
    // A uint64_t above INT64_MAX therefore arrives negative; 2^64-1 arrives as -1.
    return make_int64(static_cast<int64_t>(value));  // the 64 bits unchanged
  } else if constexpr (std::is_floating_point_v<V>) {
    return make_double(static_cast<double>(value));
  } else if constexpr (std::is_same_v<V, std::string>) {
    // make_string copies the text and repairs it to UTF-8 without NULs, so this string is not
    // consumed.
    return make_string(value);
  } else if constexpr (std::is_same_v<V, BigString>) {
    return make_string(std::string_view(value));
  } else if constexpr (std::is_same_v<V, TextBlock>) {
    // The block's buffer is handed over as is, unless it needs repair; make_text then copies it
    // instead.
    return make_text(std::move(value));
  } else if constexpr (std::is_same_v<V, Bytes>) {
    // An empty Bytes becomes an empty inline typed list; any other Bytes gives its buffer to the
    // receiver.
    return make_bytes(std::move(value));
  } else if constexpr (std::is_same_v<V, CountedBytes>) {
    return make_counted_bytes(std::move(value.bytes), std::move(value.held));
  } else if constexpr (detail::is_optional<V>) {
    // An empty optional and std::monostate both become null, so the receiver cannot tell them
    // apart.
    if (!value) return make_null();
    return encode(std::move(*value));
  } else if constexpr (detail::is_vector<V>) {
    std::vector<Message> items;
    items.reserve(value.size());
    // Each element is moved from, even when encode was given an lvalue, so the caller's vector is
    // left holding moved-from items.
    for (auto& item : value) items.push_back(encode(std::move(item)));
    return make_array(std::move(items));
  } else if constexpr (Record<V>) {
    return std::apply(
        [](auto&... field) {
          std::vector<Message> items;
          items.reserve(sizeof...(field));
          (items.push_back(encode(std::move(field))), ...);
          return make_array(std::move(items));
        },
        value.fields());
  } else {
    // The condition depends on V, so the assertion fires only when this branch is instantiated for
    // an unsupported type.
    static_assert(sizeof(V) == 0, "no message form for this type");
  }
}

// A stream item is posted as a success.
template <class T>
Message encode_success(T&& value) {
  // make_reply wraps the result in a two-element array: the kind as int32, then the encoded item.
  return make_reply(ReplyKind::Success, encode(std::forward<T>(value)));
}

}  // namespace korvane::bridge
