// The host inventory: the SSH hosts the user hands to the assistant, read
// from mcp_hosts.json in the per-user data directory. The server only reads
// the file, afresh for every tool call, and keeps nothing of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/json.h"
#include "util/result.h"

namespace korvane::mcp {

// How a host signs in. Holds the host's secrets: never shown to the assistant
// nor written to a note.
struct AuthConfig {
  struct Key {
    std::string key_path;  // "~/" expanded only when the key is read
    std::optional<std::string> passphrase;
  };
  struct Password {
    std::string password;
  };
  struct Agent {
    std::optional<std::string> public_key;  // the agent identity to prefer
  };
  std::variant<Key, Password, Agent> method;

  // "key", "password" or "agent".
  std::string_view type_text() const;
};

struct HostConfig {
  std::string id;
  std::optional<std::string> name;
  std::string hostname;
  uint16_t port = 22;
  std::string username;
  AuthConfig auth;
  std::optional<std::string> cmd_policy;
  std::vector<std::string> cmd_allow;

  // `name` when present, even empty; else `hostname`.
  const std::string& display_name() const;
  // id, name (display), hostname, port, username, auth type: nothing secret.
  Json redacted() const;

  // The command policy (policy/command_policy.cpp). `cmd_policy` absent or "full" allows
  // everything, "allowlist" only the listed commands and no file transfer
  // nor forward, any other text nothing at all.
  bool may_run(std::string_view command) const;
  // Neither full nor allowlist: the agent may do nothing here.
  bool blocked() const;
  // What a refusal of a blocked host adds: the policy value and the
  // accepted ones.
  std::string blocked_reason() const;
  bool may_write() const;
  // Why `command` was refused: the blocked text, the text for characters
  // the remote shell would expand, or the allowlist text.
  std::string policy_denial(std::string_view command = {}) const;
  static std::string read_denial();
  static std::string write_denial();
};

struct Inventory {
  std::vector<HostConfig> hosts;  // in file order
  // Why the file could not be read, when it could not: the inventory is
  // then empty, and what reports a host missing says why.
  std::optional<std::string> unreadable;

  // A missing file is an empty inventory, with a note on standard error; an
  // unreadable or malformed one an error text.
  static Result<Inventory> load();
  // Parses an inventory document; errors are "<message> at line L column C".
  static Result<Inventory> parse(std::string_view text);

  // The first host with exactly this id.
  const HostConfig* get(std::string_view id) const;
  // "unknown host id: <id>", and why when the file could not be read.
  std::string unknown_host(std::string_view id) const;
  // What follows a text that reports a host missing: empty, or why the file
  // could not be read.
  std::string why_missing() const;
};

// <home>/.korvane/mcp_hosts.json, or ./.korvane/mcp_hosts.json without a home.
std::filesystem::path inventory_path();

// A warning when `inventory` holds a password or a key passphrase and its
// file may be read by other users; none otherwise.
std::optional<std::string> exposed_secrets(const Inventory& inventory);

// The most read_utf8_file reads: inventories and key files are far smaller.
inline constexpr size_t kMaxReadFile = size_t{16} << 20;

// The whole file as UTF-8 text. The error is the I/O error's text without
// the path ("No such file or directory (os error 2)", or "stream did not
// contain valid UTF-8"). Only a regular file of up to kMaxReadFile bytes is
// read ("not a regular file", "larger than 16 MiB"); the read never waits for
// a FIFO's writer.
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// "~/rest" and "~\rest" joined to the home directory; anything else as it is.
std::filesystem::path expand_tilde(std::string_view path);

}  // namespace korvane::mcp
