// Wire forms and their decoding: each argument block passed to an export is
// taken over by the library. Texts are checked to be UTF-8; byte lists keep
// the very block the GUI filled.
#pragma once

#include <korvane_core.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bridge/stream_sink.h"
#include "models.h"
#include "text_helpers.h"
#include "util/bytes.h"

namespace korvane::bridge {

using WireText = wire_cst_list_prim_u_8_strict;

// A malformed argument; the export's guard answers it with a panic reply.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The name of an export's argument, for the messages about it: the
// `index`-th of the parameter names the export passed on, as it spelled
// them ("session_id, data"). Only a failure spells it out.
struct ArgumentName {
  const char* names = "";
  size_t index = 0;
  std::string text() const;
};

using korvane::utf8_error;
// A signed 64-bit decimal: optional single sign, then digits only.
int64_t parse_i64(std::string_view text);

// Each decoder takes the block over, also when it fails. A null pointer
// where the argument or field is not optional fails, naming it.
Bytes decode_bytes(WireText* wire);
std::string decode_text(WireText* wire);
std::optional<std::string> decode_optional_text(WireText* wire);
std::vector<std::string> decode_texts(wire_cst_list_String* wire, const ArgumentName& name);
FfiKeyType decode_key_type(int32_t value);
FfiSshHost decode_record(wire_cst_ffi_ssh_host* wire, const ArgumentName& name);
FfiJumpConfig decode_record(wire_cst_ffi_jump_config* wire, const ArgumentName& name);
FfiRemoteDesktopConfig decode_record(wire_cst_ffi_remote_desktop_config* wire, const ArgumentName& name);
FfiSerialConfig decode_record(wire_cst_ffi_serial_config* wire, const ArgumentName& name);
FfiTelnetConfig decode_record(wire_cst_ffi_telnet_config* wire, const ArgumentName& name);

// `wire` itself, or a DecodeError naming the argument when it is null.
template <class W>
W* required(W* wire, const ArgumentName& name) {
  if (!wire) throw DecodeError("argument " + name.text() + " is null, but it is not optional");
  return wire;
}

// Releases the bytes of a byte list (`capacity` of them) handed back
// without their box.
void release_byte_block(uint8_t* bytes, int32_t capacity);

// Releases a block that is not decoded after all (an argument after one that
// failed), with every block it points to; numbers hold nothing.
void release(WireText* wire);
void release(wire_cst_list_String* wire);
void release(wire_cst_ffi_ssh_host* wire);
void release(wire_cst_ffi_jump_config* wire);
void release(wire_cst_ffi_remote_desktop_config* wire);
void release(wire_cst_ffi_serial_config* wire);
void release(wire_cst_ffi_telnet_config* wire);
template <class T>
  requires std::is_arithmetic_v<T>
void release(T) {}

// Wire<T>: the C parameter type of an api argument of type T and its decoder.
template <class T>
struct Wire;

template <class T>
  requires std::is_arithmetic_v<T>
struct Wire<T> {
  using type = T;
  static T decode(T v, const ArgumentName&) { return v; }
};
template <>
struct Wire<std::string> {
  using type = WireText*;
  static std::string decode(type w, const ArgumentName& name) { return decode_text(required(w, name)); }
};
template <>
struct Wire<std::optional<std::string>> {
  using type = WireText*;
  static std::optional<std::string> decode(type w, const ArgumentName&) { return decode_optional_text(w); }
};
template <>
struct Wire<Bytes> {
  using type = WireText*;
  static Bytes decode(type w, const ArgumentName& name) { return decode_bytes(required(w, name)); }
};
template <>
struct Wire<std::vector<std::string>> {
  using type = wire_cst_list_String*;
  static std::vector<std::string> decode(type w, const ArgumentName& name) {
    return decode_texts(required(w, name), name);
  }
};
template <>
struct Wire<FfiKeyType> {
  using type = int32_t;
  static FfiKeyType decode(type v, const ArgumentName&) { return decode_key_type(v); }
};
template <class T>
struct Wire<StreamSink<T>> {
  using type = WireText*;
  static StreamSink<T> decode(type w, const ArgumentName& name) {
    return StreamSink<T>(parse_i64(decode_text(required(w, name))));
  }
};

#define KORVANE_WIRE_RECORD(Record, WireStruct)                                           \
  template <>                                                                              \
  struct Wire<Record> {                                                                    \
    using type = WireStruct*;                                                              \
    static Record decode(type w, const ArgumentName& name) {                               \
      return decode_record(required(w, name), name);                                       \
    }                                                                                      \
  };                                                                                       \
  template <>                                                                              \
  struct Wire<std::optional<Record>> {                                                     \
    using type = WireStruct*;                                                              \
    static std::optional<Record> decode(type w, const ArgumentName& name) {                \
      if (!w) return std::nullopt;                                                         \
      return decode_record(w, name);                                                       \
    }                                                                                      \
  };
KORVANE_WIRE_RECORD(FfiSshHost, wire_cst_ffi_ssh_host)
KORVANE_WIRE_RECORD(FfiJumpConfig, wire_cst_ffi_jump_config)
KORVANE_WIRE_RECORD(FfiRemoteDesktopConfig, wire_cst_ffi_remote_desktop_config)
KORVANE_WIRE_RECORD(FfiSerialConfig, wire_cst_ffi_serial_config)
KORVANE_WIRE_RECORD(FfiTelnetConfig, wire_cst_ffi_telnet_config)
#undef KORVANE_WIRE_RECORD

// Decodes an export's wire arguments, in their order, into the api function's
// argument types. When one fails, the blocks of those after it are released.
template <class... T>
struct Arguments {
  template <size_t... I>
  static std::tuple<T...> decode([[maybe_unused]] const char* names, std::index_sequence<I...>, typename Wire<T>::type... wire) {
    using Pending = std::tuple<typename Wire<T>::type...>;
    Pending pending{wire...};
    struct ReleaseLeft {
      Pending& left;
      ~ReleaseLeft() {
        std::apply([](auto&... w) { (release(w), ...); }, left);
      }
    } release_left{pending};
    // Braced: the arguments are decoded first to last.
    return std::tuple<T...>{Wire<T>::decode(std::exchange(std::get<I>(pending), {}), ArgumentName{names, I})...};
  }
};

}  // namespace korvane::bridge
