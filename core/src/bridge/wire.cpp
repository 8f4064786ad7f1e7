/*
 * Builds and takes apart the argument blocks that pass from the GUI to the library's exports. The
 * extern "C" allocators hand the GUI zeroed boxes and lists to fill, with byte lists drawn from
 * big_blocks. The decoders then take each box over: they copy the record out, free the box, and
 * turn its texts into strings after a UTF-8 check. Record fields are pulled out one at a time and
 * nulled as they go, so a guard releases only the fields still left when a DecodeError is thrown.
 * ArgumentName::text spells argument names for those errors, and parse_i64 reads stream port
 * numbers.
 */
#include "bridge/wire.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "util/big_blocks.h"

namespace korvane::bridge {

namespace {

// Wire records of this size are laid out as the GUI's bindings expect.
static_assert(sizeof(wire_cst_list_prim_u_8_strict) == 16);
// A change to korvane_core.h that moves a field breaks the build here, instead of the library
// misreading the GUI's memory at run time.
static_assert(sizeof(wire_cst_list_String) == 16);
static_assert(sizeof(wire_cst_ffi_ssh_host) == 56 && offsetof(wire_cst_ffi_ssh_host, username) == 32);
static_assert(sizeof(wire_cst_ffi_jump_config) == 56 && offsetof(wire_cst_ffi_jump_config, username) == 16);
static_assert(sizeof(wire_cst_ffi_remote_desktop_config) == 88 &&
              offsetof(wire_cst_ffi_remote_desktop_config, width) == 48 &&
              offsetof(wire_cst_ffi_remote_desktop_config, gateway_url) == 56);
static_assert(sizeof(wire_cst_ffi_serial_config) == 32 && offsetof(wire_cst_ffi_serial_config, parity) == 16);
static_assert(sizeof(wire_cst_ffi_telnet_config) == 32 && offsetof(wire_cst_ffi_telnet_config, cols) == 24);
static_assert(sizeof(wire_cst_ffi_agent_key) == 56 && offsetof(wire_cst_ffi_agent_key, is_supported) == 50);
static_assert(sizeof(wire_cst_ffi_desktop_record_picture) == 24);
static_assert(sizeof(wire_cst_ffi_tunnel) == 32);
static_assert(sizeof(wire_cst_db_table_info) == 32 && offsetof(wire_cst_db_table_info, row_count) == 24);
static_assert(sizeof(wire_cst_db_column_info) == 32 && offsetof(wire_cst_db_column_info, default_value) == 24);
static_assert(sizeof(wire_cst_ffi_discovered_key) == 48 && offsetof(wire_cst_ffi_discovered_key, public_key) == 32);
static_assert(sizeof(wire_cst_ffi_file_entry) == 72 && offsetof(wire_cst_ffi_file_entry, permissions_text) == 40 &&
              offsetof(wire_cst_ffi_file_entry, group) == 64);
static_assert(sizeof(wire_cst_ffi_serial_port_info) == 40);
static_assert(sizeof(DartCObject) == 48 && offsetof(DartCObject, value) == 8);

// A count of 0 gives null, so an empty list always has a null ptr. A failed allocation aborts, so
// callers never test the result. Because the memory is zeroed, every pointer field of a fresh box
// starts null, and release treats null as nothing to free.
void* alloc_zeroed(size_t count, size_t size) {
  if (count == 0) return nullptr;
  void* p = std::calloc(count, size);
  if (!p) std::abort();
  return p;
}

// The memory comes from calloc, so boxes are freed with std::free, as take_box and release do.
template <class Box>
Box* new_box() {
  return static_cast<Box*>(alloc_zeroed(1, sizeof(Box)));
}

// Allocates the header box and then a zeroed element array. When len is 0 the array pointer stays
// null. A negative len aborts rather than being cast to a huge size_t.
template <class List>
List* new_list(int32_t len) {
  if (len < 0) std::abort();  // counts are never negative
  auto* list = new_box<List>();
  list->ptr = static_cast<decltype(list->ptr)>(alloc_zeroed(static_cast<size_t>(len), sizeof(*list->ptr)));
  list->len = len;
  return list;
}

// A byte list's bytes are a block of util/big_blocks, which decode_bytes
// takes over as they are: a large argument (a file to upload) is a mapping
// of its own, as the library's own large buffers are.
wire_cst_list_prim_u_8_strict* new_byte_list(int32_t len) {
  if (len < 0) std::abort();  // counts are never negative
  auto* list = new_box<wire_cst_list_prim_u_8_strict>();
  // When len is 0 the pointer keeps the null that the zeroed box gave it. Otherwise the block is
  // later either adopted by decode_bytes or returned by release_byte_block with len as its size.
  if (len > 0) list->ptr = static_cast<uint8_t*>(big_blocks::take(static_cast<size_t>(len), true));
  list->len = len;
  return list;
}

// Copies a record out of its box and releases the box.
template <class Box>
Box take_box(Box* box) {
  // The copy is shallow, so the pointers in the record now belong to the copy, and `box` must not
  // be used again. The box must be non-null: required and the optional decoders check for null
  // before a box gets here.
  Box copy = *box;
  std::free(box);
  return copy;
}

}  // namespace

// Trace: "-9223372036854775808" reaches its last digit with value -922337203685477580 and d 8.
// (min + 8) / 10 truncates to the same value, so the check passes and the result is INT64_MIN.
// "9223372036854775808" meets the bound (max - 8) / 10 = 922337203685477579 and throws. Spaces, a
// second sign or a lone sign are all errors.
int64_t parse_i64(std::string_view text) {
  if (text.empty()) throw DecodeError("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) throw DecodeError("invalid digit found in string");
  }
  // Accumulate towards the sign so that INT64_MIN parses too.
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') throw DecodeError("invalid digit found in string");
    int d = c - '0';
    if (negative) {
      if (value < (std::numeric_limits<int64_t>::min() + d) / 10)
        throw DecodeError("number too small to fit in target type");
      value = value * 10 - d;
    } else {
      if (value > (std::numeric_limits<int64_t>::max() - d) / 10)
        throw DecodeError("number too large to fit in target type");
      value = value * 10 + d;
    }
  }
  return value;
}

// Trace: names "session_id, data" with index 1 collects " data" after the top-level comma and
// trims it to "data". A blank name becomes "#2", the 1-based position. Only spaces are trimmed.
// Inside quotes, a backslash and the character after it are both kept as written.
std::string ArgumentName::text() const {
  // The names are split at the commas between them; a comma inside brackets
  // or quotes (a test's literal argument) splits nothing.
  size_t k = 0;
  int depth = 0;
  bool quoted = false;
  std::string name;
  for (const char* c = names; *c; ++c) {
    if (quoted) {
      if (*c == '\\' && c[1]) {
        if (k == index) name += *c;
        ++c;
      } else if (*c == '"') {
        quoted = false;
      }
    } else if (*c == '"') {
      quoted = true;
    } else if (*c == '(' || *c == '[' || *c == '{') {
      ++depth;
    } else if (*c == ')' || *c == ']' || *c == '}') {
      --depth;
    } else if (*c == ',' && depth == 0) {
      ++k;
      continue;
    }
    if (k == index) name += *c;
  }
  const size_t first = name.find_first_not_of(' ');
  if (first == std::string::npos) {
    std::string number = std::to_string(index + 1);
    number.insert(number.begin(), '#');
    return number;
  }
  return name.substr(first, name.find_last_not_of(' ') - first + 1);
}

Bytes decode_bytes(WireText* wire) {
  WireText header = take_box(wire);
  // Bytes takes the block over before either check, so on a throw the unwinding frees the block. A
  // negative length is adopted with size 0.
  Bytes bytes = Bytes::adopt(header.ptr, header.len > 0 ? static_cast<size_t>(header.len) : 0);
  if (header.len < 0) throw DecodeError("a list of negative length " + std::to_string(header.len));
  if (header.len > 0 && !header.ptr) {
    throw DecodeError("a list of " + std::to_string(header.len) + " elements without its elements");
  }
  return bytes;
}

std::string decode_text(WireText* wire) {
  Bytes bytes = decode_bytes(wire);
  // On invalid UTF-8 the block is freed by Bytes as the exception unwinds, so nothing leaks.
  if (auto err = utf8_error(bytes.view())) throw DecodeError(*err);
  return bytes.str();
}

std::optional<std::string> decode_optional_text(WireText* wire) {
  if (!wire) return std::nullopt;
  return decode_text(wire);
}

// Only the outer box is freed at once. The element array and each text it points to are released
// either by decoding or by the guard below.
std::vector<std::string> decode_texts(wire_cst_list_String* wire, const ArgumentName& name) {
  wire_cst_list_String header = take_box(wire);
  if (header.len < 0 || (header.len > 0 && !header.ptr)) {
    // For a malformed header only the element array is freed; its texts are not walked, since len
    // cannot be trusted.
    std::free(header.ptr);
    throw DecodeError("argument " + name.text() + " is a list of " + std::to_string(header.len) +
                      " texts without its texts");
  }
  // The elements are taken one by one; those left when one fails are released.
  size_t next = 0;
  struct ReleaseLeft {
    wire_cst_list_String& list;
    size_t& next;
    // This also runs on success, when next equals len, and then it frees only the array itself. A
    // text already taken at next - 1 belongs to decode_text, which frees it even when decoding
    // fails.
    ~ReleaseLeft() {
      for (size_t i = next; i < static_cast<size_t>(list.len); ++i) release(list.ptr[i]);
      std::free(list.ptr);
    }
  } release_left{header, next};
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(header.len));
  for (; next < static_cast<size_t>(header.len);) {
    WireText* text = header.ptr[next++];
    if (!text) {
      // next has already moved past the null text, so the number is 1-based: a null first text is
      // reported as "text 1".
      throw DecodeError("argument " + name.text() + ": text " + std::to_string(next) + " of the list is null");
    }
    texts.push_back(decode_text(text));
  }
  return texts;
}

// Only 0, 1 and 2 name a variant; any other value throws rather than being cast.
FfiKeyType decode_key_type(int32_t value) {
  if (value < 0 || value > 2) {
    throw DecodeError("internal error: entered unreachable code: Invalid variant for FfiKeyType: " +
                      std::to_string(value));
  }
  return static_cast<FfiKeyType>(value);
}

namespace {

// A record's fields are taken out of its copy one by one, so that those left
// when one fails can be released.
template <class Record>
void release_fields(Record& w);

// The destructor runs on both paths. After a full decode every text field has been nulled by
// take_text, so release_fields frees nothing; numeric fields hold nothing to free.
template <class Record>
struct FieldsLeft {
  Record& record;
  ~FieldsLeft() { release_fields(record); }
};

std::string take_text(WireText*& field, const ArgumentName& record, const char* name) {
  // The field is nulled before decoding, so the guard never frees the same block a second time.
  // From here decode_text owns the block even when it throws.
  WireText* wire = std::exchange(field, nullptr);
  if (!wire) {
    throw DecodeError("argument " + record.text() + ": field " + name + " is null, but it is not optional");
  }
  return decode_text(wire);
}

// A null field means the value is absent, not an error.
std::optional<std::string> take_optional_text(WireText*& field) {
  return decode_optional_text(std::exchange(field, nullptr));
}

// Each specialization must list every text field of its record, optional ones included; a field
// left out here leaks when decoding stops before reaching it.
template <>
void release_fields(wire_cst_ffi_ssh_host& w) {
  for (WireText* text : {w.id, w.name, w.host, w.username, w.auth_method, w.key_id}) release(text);
}
template <>
void release_fields(wire_cst_ffi_jump_config& w) {
  for (WireText* text : {w.host, w.username, w.auth_method, w.password, w.private_key, w.passphrase}) release(text);
}
template <>
void release_fields(wire_cst_ffi_remote_desktop_config& w) {
  for (WireText* text : {w.protocol, w.host, w.username, w.password, w.domain, w.gateway_url, w.gateway_token,
                         w.connector_id, w.trusted_fingerprint}) {
    release(text);
  }
}
template <>
void release_fields(wire_cst_ffi_serial_config& w) {
  for (WireText* text : {w.port_name, w.parity, w.flow_control}) release(text);
}
template <>
void release_fields(wire_cst_ffi_telnet_config& w) {
  for (WireText* text : {w.host, w.terminal_type}) release(text);
}

// Used for an argument that is never decoded because an earlier one failed. A null argument is
// ignored.
template <class Box>
void release_box(Box* box) {
  if (!box) return;
  release_fields(*box);
  std::free(box);
}

}  // namespace

// The order of these takes decides which missing field an error names. If host fails, the guard
// releases username, auth_method and key_id. id and name have already moved into r, which the
// throw destroys.
FfiSshHost decode_record(wire_cst_ffi_ssh_host* wire, const ArgumentName& name) {
  auto w = take_box(wire);
  FieldsLeft<wire_cst_ffi_ssh_host> left{w};
  FfiSshHost r;
  r.id = take_text(w.id, name, "id");
  r.name = take_text(w.name, name, "name");
  r.host = take_text(w.host, name, "host");
  r.port = w.port;
  r.username = take_text(w.username, name, "username");
  r.auth_method = take_text(w.auth_method, name, "auth_method");
  r.key_id = take_optional_text(w.key_id);
  return r;
}

FfiJumpConfig decode_record(wire_cst_ffi_jump_config* wire, const ArgumentName& name) {
  auto w = take_box(wire);
  FieldsLeft<wire_cst_ffi_jump_config> left{w};
  FfiJumpConfig r;
  r.host = take_text(w.host, name, "host");
  r.port = w.port;
  r.username = take_text(w.username, name, "username");
  r.auth_method = take_text(w.auth_method, name, "auth_method");
  r.password = take_optional_text(w.password);
  r.private_key = take_optional_text(w.private_key);
  r.passphrase = take_optional_text(w.passphrase);
  return r;
}

// Unlike the jump config, password and domain are required here, so a null one fails the whole
// argument.
FfiRemoteDesktopConfig decode_record(wire_cst_ffi_remote_desktop_config* wire, const ArgumentName& name) {
  auto w = take_box(wire);
  FieldsLeft<wire_cst_ffi_remote_desktop_config> left{w};
  FfiRemoteDesktopConfig r;
  r.protocol = take_text(w.protocol, name, "protocol");
  r.host = take_text(w.host, name, "host");
  r.port = w.port;
  r.username = take_text(w.username, name, "username");
  r.password = take_text(w.password, name, "password");
  r.domain = take_text(w.domain, name, "domain");
  r.width = w.width;
  r.height = w.height;
  r.gateway_url = take_optional_text(w.gateway_url);
  r.gateway_token = take_optional_text(w.gateway_token);
  r.connector_id = take_optional_text(w.connector_id);
  r.trusted_fingerprint = take_optional_text(w.trusted_fingerprint);
  return r;
}

FfiSerialConfig decode_record(wire_cst_ffi_serial_config* wire, const ArgumentName& name) {
  auto w = take_box(wire);
  FieldsLeft<wire_cst_ffi_serial_config> left{w};
  FfiSerialConfig r;
  r.port_name = take_text(w.port_name, name, "port_name");
  r.baud_rate = w.baud_rate;
  r.data_bits = w.data_bits;
  r.stop_bits = w.stop_bits;
  r.parity = take_text(w.parity, name, "parity");
  r.flow_control = take_text(w.flow_control, name, "flow_control");
  return r;
}

FfiTelnetConfig decode_record(wire_cst_ffi_telnet_config* wire, const ArgumentName& name) {
  auto w = take_box(wire);
  FieldsLeft<wire_cst_ffi_telnet_config> left{w};
  FfiTelnetConfig r;
  r.host = take_text(w.host, name, "host");
  r.port = w.port;
  r.terminal_type = take_text(w.terminal_type, name, "terminal_type");
  r.cols = w.cols;
  r.rows = w.rows;
  return r;
}

void release_byte_block(uint8_t* bytes, int32_t capacity) {
  // Any non-positive capacity is passed on as size 0.
  big_blocks::give_back(bytes, capacity > 0 ? static_cast<size_t>(capacity) : 0);
}

void release(WireText* wire) {
  if (!wire) return;
  // len is passed as the block size, which matches the size new_byte_list took from big_blocks.
  release_byte_block(wire->ptr, wire->len);
  std::free(wire);
}

// Each element is released in turn, and null elements are skipped by release(WireText*). A null
// array or a negative len frees only the headers.
void release(wire_cst_list_String* wire) {
  if (!wire) return;
  if (wire->ptr) {
    for (int32_t i = 0; i < wire->len; ++i) release(wire->ptr[i]);
  }
  std::free(wire->ptr);
  std::free(wire);
}

void release(wire_cst_ffi_ssh_host* wire) { release_box(wire); }
void release(wire_cst_ffi_jump_config* wire) { release_box(wire); }
void release(wire_cst_ffi_remote_desktop_config* wire) { release_box(wire); }
void release(wire_cst_ffi_serial_config* wire) { release_box(wire); }
void release(wire_cst_ffi_telnet_config* wire) { release_box(wire); }

}  // namespace korvane::bridge

using korvane::bridge::new_box;
using korvane::bridge::new_list;

extern "C" {

// The GUI calls these allocators to build an export's arguments. Each one returns calloc memory
// that the decoders or release above take over.
wire_cst_ffi_ssh_host* wire_korvane_cst_new_box_autoadd_ffi_ssh_host(void) { return new_box<wire_cst_ffi_ssh_host>(); }
wire_cst_ffi_jump_config* wire_korvane_cst_new_box_autoadd_ffi_jump_config(void) {
  return new_box<wire_cst_ffi_jump_config>();
}
wire_cst_ffi_remote_desktop_config* wire_korvane_cst_new_box_autoadd_ffi_remote_desktop_config(void) {
  return new_box<wire_cst_ffi_remote_desktop_config>();
}
wire_cst_ffi_serial_config* wire_korvane_cst_new_box_autoadd_ffi_serial_config(void) {
  return new_box<wire_cst_ffi_serial_config>();
}
wire_cst_ffi_telnet_config* wire_korvane_cst_new_box_autoadd_ffi_telnet_config(void) {
  return new_box<wire_cst_ffi_telnet_config>();
}
wire_cst_ffi_agent_key* wire_korvane_cst_new_box_autoadd_ffi_agent_key(void) {
  return new_box<wire_cst_ffi_agent_key>();
}
wire_cst_ffi_desktop_record_picture* wire_korvane_cst_new_box_autoadd_ffi_desktop_record_picture(void) {
  return new_box<wire_cst_ffi_desktop_record_picture>();
}
// Boxes an int64 in calloc memory, so that a pointer can carry the value.
int64_t* wire_korvane_cst_new_box_autoadd_i_64(int64_t value) {
  int64_t* box = new_box<int64_t>();
  *box = value;
  return box;
}
// Strict and loose byte lists come from the same allocator, so both get their bytes from
// big_blocks.
wire_cst_list_prim_u_8_strict* wire_korvane_cst_new_list_prim_u_8_strict(int32_t len) {
  return korvane::bridge::new_byte_list(len);
}
wire_cst_list_prim_u_8_loose* wire_korvane_cst_new_list_prim_u_8_loose(int32_t len) {
  return korvane::bridge::new_byte_list(len);
}
// The element pointers start null until the GUI fills each one; a text left null fails
// decode_texts, naming its position.
wire_cst_list_String* wire_korvane_cst_new_list_String(int32_t len) { return new_list<wire_cst_list_String>(len); }
wire_cst_list_ffi_tunnel* wire_korvane_cst_new_list_ffi_tunnel(int32_t len) {
  return new_list<wire_cst_list_ffi_tunnel>(len);
}
wire_cst_list_db_table_info* wire_korvane_cst_new_list_db_table_info(int32_t len) {
  return new_list<wire_cst_list_db_table_info>(len);
}
wire_cst_list_db_column_info* wire_korvane_cst_new_list_db_column_info(int32_t len) {
  return new_list<wire_cst_list_db_column_info>(len);
}
wire_cst_list_ffi_agent_key* wire_korvane_cst_new_list_ffi_agent_key(int32_t len) {
  return new_list<wire_cst_list_ffi_agent_key>(len);
}
wire_cst_list_ffi_discovered_key* wire_korvane_cst_new_list_ffi_discovered_key(int32_t len) {
  return new_list<wire_cst_list_ffi_discovered_key>(len);
}
wire_cst_list_ffi_file_entry* wire_korvane_cst_new_list_ffi_file_entry(int32_t len) {
  return new_list<wire_cst_list_ffi_file_entry>(len);
}
wire_cst_list_ffi_serial_port_info* wire_korvane_cst_new_list_ffi_serial_port_info(int32_t len) {
  return new_list<wire_cst_list_ffi_serial_port_info>(len);
}

}  // extern "C"
