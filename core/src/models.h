// Records that cross the bridge. Argument records are decoded from their wire
// boxes; result records are encoded field by field in declaration order, as
// their fields() lists them. What each field means belongs to the module
// that fills or reads the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "util/big_string.h"
#include "util/bytes.h"
#include "util/held_bytes.h"

// Lists a record's fields, in declaration order, for the result encoder.
#define KORVANE_FIELDS(...)                                   \
  auto fields() { return std::tie(__VA_ARGS__); }             \
  auto fields() const { return std::tie(__VA_ARGS__); }

namespace korvane {

// Key type of key generation, passed as a signed 32-bit value.
enum class FfiKeyType : int32_t { Ed25519 = 0, Rsa2048 = 1, Rsa4096 = 2 };

// ---- argument records ----

struct FfiSshHost {
  // FfiSshHost, FfiJumpConfig and FfiRemoteDesktopConfig have no fields() list, so they can only
  // be filled by decoding and never encoded as results.
  std::string id;
  std::string name;
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::string auth_method;  // "key", "agent", anything else: password
  // Absent is distinct from an empty id.
  std::optional<std::string> key_id;
};

struct FfiJumpConfig {
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::string auth_method;  // "key", anything else: password
  // Each secret may be absent; which one is read depends on auth_method.
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> passphrase;
};

struct FfiRemoteDesktopConfig {
  std::string protocol;
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::string password;
  std::string domain;
  uint16_t width = 0;
  uint16_t height = 0;
  // The gateway and connector fields are optional; the fields above are always present, though
  // they may be empty or zero.
  std::optional<std::string> gateway_url;
  std::optional<std::string> gateway_token;
  std::optional<std::string> connector_id;
  std::optional<std::string> trusted_fingerprint;
};

struct FfiSerialConfig {
  std::string port_name;
  uint32_t baud_rate = 0;
  uint8_t data_bits = 0;
  uint8_t stop_bits = 0;
  std::string parity;
  std::string flow_control;
  // Although listed among argument records, it also has fields(), so it can be encoded as well;
  // its entries follow declaration order.
  KORVANE_FIELDS(port_name, baud_rate, data_bits, stop_bits, parity, flow_control)
};

struct FfiTelnetConfig {
  std::string host;
  uint16_t port = 0;
  std::string terminal_type;
  uint16_t cols = 0;
  uint16_t rows = 0;
  // Like FfiSerialConfig, it is both decoded and encodable; cols and rows are 16-bit, so larger
  // values cannot be carried.
  KORVANE_FIELDS(host, port, terminal_type, cols, rows)
};

// ---- result records ----

struct FfiTunnel {
  std::string id;
  std::string kind;  // "local", "remote" or "dynamic"
  std::string listen_addr;
  std::string target;
  // fields() returns references through std::tie in the listed order. Reordering names here
  // changes the encoded order, and a member left out of the list is never encoded.
  KORVANE_FIELDS(id, kind, listen_addr, target)
};

struct FfiFileEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  bool is_symlink = false;
  uint64_t size = 0;
  uint32_t permissions = 0;
  std::string permissions_text;
  // Optional members are encoded as absent rather than as a zero or empty value.
  std::optional<int64_t> modified;
  std::optional<std::string> owner;
  std::optional<std::string> group;
  KORVANE_FIELDS(name, path, is_dir, is_symlink, size, permissions, permissions_text, modified, owner, group)
};

struct FfiSystemStats {
  int64_t uptime_secs = 0;
  float cpu_percent = 0;
  uint32_t cpu_cores = 0;
  float load_avg_1 = 0;
  float load_avg_5 = 0;
  float load_avg_15 = 0;
  int64_t mem_used = 0;
  int64_t mem_total = 0;
  int64_t mem_free = 0;
  int64_t mem_cached = 0;
  float mem_percent = 0;
  int64_t swap_used = 0;
  int64_t swap_total = 0;
  float swap_percent = 0;
  int64_t disk_used = 0;
  int64_t disk_total = 0;
  int64_t disk_free = 0;
  float disk_percent = 0;
  int64_t net_rx_bytes = 0;
  int64_t net_tx_bytes = 0;
  int64_t net_rx_rate = 0;
  int64_t net_tx_rate = 0;
  std::string hostname;
  std::string os_name;
  std::string kernel;
  std::string arch;
  uint32_t process_count = 0;
  std::string users;
  uint32_t user_count = 0;
  uint32_t connection_count = 0;
  std::string listening_ports;
  std::string boot_time;
  // Lists all 32 members in declaration order; a new member must be added here at its declared
  // position too.
  KORVANE_FIELDS(uptime_secs, cpu_percent, cpu_cores, load_avg_1, load_avg_5, load_avg_15, mem_used, mem_total,
                 mem_free, mem_cached, mem_percent, swap_used, swap_total, swap_percent, disk_used, disk_total,
                 disk_free, disk_percent, net_rx_bytes, net_tx_bytes, net_rx_rate, net_tx_rate, hostname, os_name,
                 kernel, arch, process_count, users, user_count, connection_count, listening_ports, boot_time)
};

struct FfiSerialPortInfo {
  std::string port_name;
  std::string port_type;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
  KORVANE_FIELDS(port_name, port_type, manufacturer, product, serial_number)
};

struct FfiAgentKey {
  std::string id;
  std::string name;
  std::string key_type;
  std::string public_key;
  std::string fingerprint;
  std::optional<std::string> key_path;
  bool is_unlocked = false;
  bool is_encrypted = false;
  bool is_supported = false;
  // The three flags default to false unless the filler sets them.
  KORVANE_FIELDS(id, name, key_type, public_key, fingerprint, key_path, is_unlocked, is_encrypted, is_supported)
};

struct FfiDiscoveredKey {
  std::string path;
  std::string name;
  std::string key_type;
  bool is_encrypted = false;
  std::optional<std::string> public_key;
  std::optional<std::string> fingerprint;
  KORVANE_FIELDS(path, name, key_type, is_encrypted, public_key, fingerprint)
};

struct FfiKeyPair {
  std::string key_type;
  std::string private_key;
  std::string public_key;
  std::string fingerprint;
  KORVANE_FIELDS(key_type, private_key, public_key, fingerprint)
};

struct FfiGeneratedSshKey {
  std::string id;
  std::string name;
  std::string key_type;
  std::string public_key;
  std::string fingerprint;
  int64_t created_at = 0;
  // Base64 of the new private key's OpenSSH text sealed under the vault key
  // (nonce, AES-256-GCM ciphertext, tag): the only copy of the private half.
  std::string sealed_private_key;
  KORVANE_FIELDS(id, name, key_type, public_key, fingerprint, created_at, sealed_private_key)
};

struct FfiBackupKeyPair {
  std::string public_key;
  std::string private_key;
  KORVANE_FIELDS(public_key, private_key)
};

struct FfiDecryptedRecording {
  Bytes data;
  // False unless the filler sets it, so a record left untouched reads as incomplete.
  bool complete = false;
  KORVANE_FIELDS(data, complete)
};

struct FfiRemoteDesktopStatus {
  std::string protocol;
  std::string state;
  std::string message;
  uint16_t width = 0;
  uint16_t height = 0;
  std::string fingerprint;
  bool via_gateway = false;
  KORVANE_FIELDS(protocol, state, message, width, height, fingerprint, via_gateway)
};

struct FfiDesktopRecordPicture {
  Bytes archive;
  uint16_t width = 0;
  uint16_t height = 0;
  std::string digest;
  KORVANE_FIELDS(archive, width, height, digest)
};

struct FfiDesktopFrame {
  uint8_t kind = 0;  // 0 desktop size, 1 picture rectangle, 2 clipboard text, 3 closed
  uint16_t x = 0;
  uint16_t y = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  CountedBytes pixels;  // counted among the frames the GUI holds
  std::string text;
  KORVANE_FIELDS(kind, x, y, width, height, pixels, text)
};

struct DbQueryResult {
  std::vector<std::string> columns;
  std::vector<std::string> column_types;
  // All rows go as one JSON text in a BigString, beside the column names and types held as
  // vectors.
  BigString rows_json;
  int64_t rows_affected = 0;
  int64_t elapsed_ms = 0;
  bool truncated = false;
  KORVANE_FIELDS(columns, column_types, rows_json, rows_affected, elapsed_ms, truncated)
};

struct DbTableInfo {
  std::string schema{};
  std::string name;
  bool is_view = false;
  // Defaults to -1 rather than 0, a value no counted number of rows can take.
  int64_t row_count = -1;
  KORVANE_FIELDS(schema, name, is_view, row_count)
};

struct DbColumnInfo {
  std::string name;
  std::string data_type{};
  bool nullable = false;
  bool primary_key = false;
  // Absent differs from an empty default text.
  std::optional<std::string> default_value{};
  KORVANE_FIELDS(name, data_type, nullable, primary_key, default_value)
};

}  // namespace korvane
