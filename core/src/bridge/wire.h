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
#include <type_traits>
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

using korvane::utf8_error;
// A signed 64-bit decimal: optional single sign, then digits only.
int64_t parse_i64(std::string_view text);

Bytes decode_bytes(WireText* wire);
std::string decode_text(WireText* wire);
std::optional<std::string> decode_optional_text(WireText* wire);
std::vector<std::string> decode_texts(wire_cst_list_String* wire);
FfiKeyType decode_key_type(int32_t value);
FfiSshHost decode_record(wire_cst_ffi_ssh_host* wire);
FfiJumpConfig decode_record(wire_cst_ffi_jump_config* wire);
FfiRemoteDesktopConfig decode_record(wire_cst_ffi_remote_desktop_config* wire);
FfiSerialConfig decode_record(wire_cst_ffi_serial_config* wire);
FfiTelnetConfig decode_record(wire_cst_ffi_telnet_config* wire);

// Wire<T>: the C parameter type of an api argument of type T and its decoder.
template <class T>
struct Wire;

template <class T>
  requires std::is_arithmetic_v<T>
struct Wire<T> {
  using type = T;
  static T decode(T v) { return v; }
};
template <>
struct Wire<std::string> {
  using type = WireText*;
  static std::string decode(type w) { return decode_text(w); }
};
template <>
struct Wire<std::optional<std::string>> {
  using type = WireText*;
  static std::optional<std::string> decode(type w) { return decode_optional_text(w); }
};
template <>
struct Wire<Bytes> {
  using type = WireText*;
  static Bytes decode(type w) { return decode_bytes(w); }
};
template <>
struct Wire<std::vector<std::string>> {
  using type = wire_cst_list_String*;
  static std::vector<std::string> decode(type w) { return decode_texts(w); }
};
template <>
struct Wire<FfiKeyType> {
  using type = int32_t;
  static FfiKeyType decode(type v) { return decode_key_type(v); }
};
template <class T>
struct Wire<StreamSink<T>> {
  using type = WireText*;
  static StreamSink<T> decode(type w) { return StreamSink<T>(parse_i64(decode_text(w))); }
};

#define KORVANE_WIRE_RECORD(Record, WireStruct)                                           \
  template <>                                                                              \
  struct Wire<Record> {                                                                    \
    using type = WireStruct*;                                                              \
    static Record decode(type w) { return decode_record(w); }                              \
  };                                                                                       \
  template <>                                                                              \
  struct Wire<std::optional<Record>> {                                                     \
    using type = WireStruct*;                                                              \
    static std::optional<Record> decode(type w) {                                          \
      if (!w) return std::nullopt;                                                         \
      return decode_record(w);                                                             \
    }                                                                                      \
  };
KORVANE_WIRE_RECORD(FfiSshHost, wire_cst_ffi_ssh_host)
KORVANE_WIRE_RECORD(FfiJumpConfig, wire_cst_ffi_jump_config)
KORVANE_WIRE_RECORD(FfiRemoteDesktopConfig, wire_cst_ffi_remote_desktop_config)
KORVANE_WIRE_RECORD(FfiSerialConfig, wire_cst_ffi_serial_config)
KORVANE_WIRE_RECORD(FfiTelnetConfig, wire_cst_ffi_telnet_config)
#undef KORVANE_WIRE_RECORD

}  // namespace korvane::bridge
