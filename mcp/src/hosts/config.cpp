/*
 * Reads and decodes the host inventory and answers questions about it. Inventory::load finds the
 * file, read_utf8_file reads it within a size cap, and parse builds a generic document and hands
 * it to read_inventory, which descends through read_hosts, read_host and read_auth. Each reader
 * returns a Decoded carrying a message and a byte offset, which parse turns into a place in the
 * text. Records are accepted both as objects by key and as arrays by position; a RecordShape names
 * the fields and marks the required ones. The rest covers host display and redaction, lookup by
 * id, the readable-secrets warning and tilde expansion.
 */
#include "hosts/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <span>

#include "home_dir.h"
#include "server/json_places.h"
#include "server/notes.h"
#include "text_helpers.h"
#include "util/fd.h"
#include "util/files.h"

namespace korvane::mcp {

namespace {

namespace fs = std::filesystem;
using Kind = DocValue::Kind;

// Deeper documents are refused rather than walked.
constexpr size_t kMaxDepth = 128;

// `offset` is a byte offset into the parsed text; parse converts it for the message.
struct DecodeError {
  std::string message;
  size_t offset;
};
using Decoded = Result<void, DecodeError>;

// The error points at the end of the offending value; `secret` is handed to found_text for
// password and passphrase fields.
Err<DecodeError> wrong_type(const DocValue& v, std::string_view expected, Secret secret = Secret::No) {
  return Err{DecodeError{fmt::format("invalid type: {}, expected {}", found_text(v, secret), expected), v.end}};
}

Err<DecodeError> error_at(size_t offset, std::string message) { return Err{DecodeError{std::move(message), offset}}; }

Decoded read_string(const DocValue& v, std::string& out, Secret secret = Secret::No) {
  if (v.kind != Kind::String) return wrong_type(v, "a string", secret);
  out = v.text;
  return {};
}

// null means the same as an absent key.
Decoded read_optional_string(const DocValue& v, std::optional<std::string>& out, Secret secret = Secret::No) {
  if (v.kind == Kind::Null) {
    out.reset();
    return {};
  }
  if (v.kind != Kind::String) return wrong_type(v, "a string", secret);
  out = v.text;
  return {};
}

// A value such as 65536 gives "invalid value: integer `65536`, expected u16", and a negative one
// such as -1 gets the same wording; any other kind is a type error.
Decoded read_port(const DocValue& v, uint16_t& out) {
  if (v.kind == Kind::Unsigned && v.unsigned_integer <= 65535) {
    out = static_cast<uint16_t>(v.unsigned_integer);
    return {};
  }
  if (v.kind == Kind::Unsigned) {
    return error_at(v.end, fmt::format("invalid value: integer `{}`, expected u16", v.unsigned_integer));
  }
  if (v.kind == Kind::Integer) {
    return error_at(v.end, fmt::format("invalid value: integer `{}`, expected u16", v.integer));
  }
  return wrong_type(v, "u16");
}

// Clearing first makes the list replace any earlier value, and the first non-string element stops
// the read with its error.
Decoded read_string_list(const DocValue& v, std::vector<std::string>& out) {
  if (v.kind != Kind::Array) return wrong_type(v, "a sequence");
  out.clear();
  for (const auto& element : v.elements) {
    if (auto r = read_string(element, out.emplace_back()); !r) return r;
  }
  return {};
}

// A record read from an object (by key) or from an array (by position): its
// fields, which of them are required, and how each is read.
struct RecordShape {
  // Used only in the wording of array-length errors.
  std::string_view expecting;  // "struct HostConfig", for length messages
  std::vector<std::string_view> fields;
  std::vector<bool> required;
};

// Members are matched by linear search. A repeated known key fails at that key, as in
// {"id":"a","id":"b"} giving duplicate field `id`. Missing required fields are checked only after
// all members are read, and they are reported at the object's end.
template <class ReadField>
Decoded read_object_fields(const RecordShape& shape, const std::vector<const DocMember*>& members,
                           size_t end_offset, ReadField&& read_field) {
  std::vector<bool> seen(shape.fields.size(), false);
  for (const DocMember* m : members) {
    auto it = std::find(shape.fields.begin(), shape.fields.end(), m->key);
    if (it == shape.fields.end()) continue;  // keys the record does not define are skipped
    size_t index = static_cast<size_t>(it - shape.fields.begin());
    if (seen[index]) return error_at(m->key_end, fmt::format("duplicate field `{}`", m->key));
    seen[index] = true;
    if (auto r = read_field(index, m->value); !r) return r;
  }
  for (size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.required[i] && !seen[i]) return error_at(end_offset, fmt::format("missing field `{}`", shape.fields[i]));
  }
  return {};
}

// Values map to fields by position. Too many values fail at once; with too few, the first unfilled
// required field fails. For example, two values for a host stop at hostname (index 2) with
// "invalid length 2, expected struct HostConfig with 8 elements".
template <class ReadField>
Decoded read_array_fields(const RecordShape& shape, std::span<const DocValue> values, size_t end_offset,
                          ReadField&& read_field) {
  const size_t count = shape.fields.size();
  auto length_error = [&](size_t n) {
    return error_at(end_offset, fmt::format("invalid length {}, expected {} with {} element{}", n, shape.expecting,
                                            count, count == 1 ? "" : "s"));
  };
  if (values.size() > count) return length_error(values.size());
  for (size_t i = 0; i < count; ++i) {
    if (i >= values.size()) {
      if (shape.required[i]) return length_error(i);
      continue;  // optional trailing values take their default
    }
    if (auto r = read_field(i, values[i]); !r) return r;
  }
  return {};
}

// Adapts an object's members to the pointer list that read_object_fields takes, the same form
// read_auth builds when it sets the tag aside.
std::vector<const DocMember*> all_members(const DocValue& v) {
  std::vector<const DocMember*> members;
  for (const auto& m : v.members) members.push_back(&m);
  return members;
}

// Agent's only field is optional, so {"type":"agent"} alone is complete.
const RecordShape kKeyShape{"struct variant AuthConfig::Key", {"key_path", "passphrase"}, {true, false}};
const RecordShape kPasswordShape{"struct variant AuthConfig::Password", {"password"}, {true}};
const RecordShape kAgentShape{"struct variant AuthConfig::Agent", {"public_key"}, {false}};

// Fills the variant chosen by `type` from its fields, given as remembered
// object members or as the values after the tag.
template <class Fields>
Decoded read_auth_variant(std::string_view type, AuthConfig& auth, const Fields& fields, size_t end_offset) {
  // Picks the object or the array reader at compile time from the kind of `fields`.
  auto read = [&](const RecordShape& shape, auto&& read_field) -> Decoded {
    if constexpr (std::is_same_v<Fields, std::vector<const DocMember*>>) {
      return read_object_fields(shape, fields, end_offset, read_field);
    } else {
      return read_array_fields(shape, fields, end_offset, read_field);
    }
  };
  if (type == "key") {
    // emplace replaces whatever variant was there, so the chosen one starts from its defaults.
    auto& key = auth.method.emplace<AuthConfig::Key>();
    return read(kKeyShape, [&](size_t i, const DocValue& v) {
      return i == 0 ? read_string(v, key.key_path) : read_optional_string(v, key.passphrase, Secret::Yes);
    });
  }
  if (type == "password") {
    auto& password = auth.method.emplace<AuthConfig::Password>();
    return read(kPasswordShape, [&](size_t, const DocValue& v) { return read_string(v, password.password, Secret::Yes); });
  }
  // Only "agent" reaches here, since read_auth_type admits just the three texts.
  auto& agent = auth.method.emplace<AuthConfig::Agent>();
  return read(kAgentShape, [&](size_t, const DocValue& v) { return read_optional_string(v, agent.public_key); });
}

// The tag's value: one of the three type texts.
Decoded read_auth_type(const DocValue& v, std::string& type) {
  if (v.kind != Kind::String) return wrong_type(v, "variant identifier");
  if (v.text != "key" && v.text != "password" && v.text != "agent") {
    return error_at(v.end, fmt::format("unknown variant `{}`, expected one of `key`, `password`, `agent`", v.text));
  }
  type = v.text;
  return {};
}

// The tag may stand anywhere among the members, so the others are remembered
// until the whole object has been seen; their errors then point at its end.
Decoded read_auth(const DocValue& v, AuthConfig& auth) {
  // Array form: the first element is the tag and the rest are positional, as in ["key", "~/id"].
  std::string type;
  if (v.kind == Kind::Object) {
    bool have_type = false;
    std::vector<const DocMember*> rest;
    for (const auto& m : v.members) {
      if (m.key != "type") {
        rest.push_back(&m);
        continue;
      }
      if (have_type) return error_at(m.key_end, "duplicate field `type`");
      have_type = true;
      if (auto r = read_auth_type(m.value, type); !r) return r;
    }
    // Checked only after the whole object, so the error points at its end.
    if (!have_type) return error_at(v.end, "missing field `type`");
    return read_auth_variant(type, auth, rest, v.end);
  }
  if (v.kind == Kind::Array) {
    if (v.elements.empty()) return error_at(v.end, "missing field `type`");
    if (auto r = read_auth_type(v.elements.front(), type); !r) return r;
    return read_auth_variant(type, auth, std::span<const DocValue>(v.elements).subspan(1), v.end);
  }
  return wrong_type(v, "internally tagged enum AuthConfig");
}

// The order here fixes both the array positions and the indexes of read_host's switch.
const RecordShape kHostShape{"struct HostConfig",
                             {"id", "name", "hostname", "port", "username", "auth", "cmd_policy", "cmd_allow"},
                             {true, false, true, false, true, true, false, false}};

Decoded read_host(const DocValue& v, HostConfig& host) {
  auto read_field = [&](size_t i, const DocValue& value) -> Decoded {
    switch (i) {
      case 0: return read_string(value, host.id);
      case 1: return read_optional_string(value, host.name);
      case 2: return read_string(value, host.hostname);
      case 3: return read_port(value, host.port);
      case 4: return read_string(value, host.username);
      case 5: return read_auth(value, host.auth);
      case 6: return read_optional_string(value, host.cmd_policy);
      // Index 7, cmd_allow; no other index reaches the default.
      default: return read_string_list(value, host.cmd_allow);
    }
  };
  if (v.kind == Kind::Object) return read_object_fields(kHostShape, all_members(v), v.end, read_field);
  if (v.kind == Kind::Array) return read_array_fields(kHostShape, v.elements, v.end, read_field);
  return wrong_type(v, "struct HostConfig");
}

// Hosts are appended in file order; the first bad one stops the read with its error.
Decoded read_hosts(const DocValue& v, std::vector<HostConfig>& hosts) {
  if (v.kind != Kind::Array) return wrong_type(v, "a sequence");
  for (const auto& element : v.elements) {
    if (auto r = read_host(element, hosts.emplace_back()); !r) return r;
  }
  return {};
}

// `hosts` is optional, so {} or [] yields an empty inventory.
const RecordShape kInventoryShape{"struct Inventory", {"hosts"}, {false}};

Decoded read_inventory(const DocValue& v, Inventory& inventory) {
  auto read_field = [&](size_t, const DocValue& value) { return read_hosts(value, inventory.hosts); };
  if (v.kind == Kind::Object) return read_object_fields(kInventoryShape, all_members(v), v.end, read_field);
  if (v.kind == Kind::Array) return read_array_fields(kInventoryShape, v.elements, v.end, read_field);
  return wrong_type(v, "struct Inventory");
}

}  // namespace

// The array order must match the variant's order: Key, Password, Agent.
std::string_view AuthConfig::type_text() const {
  static constexpr std::array<std::string_view, 3> kTypes = {"key", "password", "agent"};
  return kTypes[method.index()];
}

const std::string& HostConfig::display_name() const { return name ? *name : hostname; }

// Leaves out key_path, passphrase, password and the command policy.
Json HostConfig::redacted() const {
  Json view = Json::object();
  view["id"] = id;
  view["name"] = display_name();
  view["hostname"] = hostname;
  view["port"] = port;
  view["username"] = username;
  view["auth"] = auth.type_text();
  return view;
}

// Linear search; when ids repeat, later hosts with the same id are never returned.
const HostConfig* Inventory::get(std::string_view id) const {
  auto it = std::find_if(hosts.begin(), hosts.end(), [&](const HostConfig& h) { return h.id == id; });
  return it == hosts.end() ? nullptr : &*it;
}

std::string Inventory::unknown_host(std::string_view id) const {
  return fmt::format("unknown host id: {}{}", id, why_missing());
}

std::string Inventory::why_missing() const {
  return unreadable ? fmt::format(" (the host inventory could not be read: {})", *unreadable) : std::string();
}

// Syntax errors come from read_document and shape errors from read_inventory; both are reported
// with the same message-and-place form.
Result<Inventory> Inventory::parse(std::string_view text) {
  auto document = read_document(text, kMaxDepth);
  if (!document) return Err{fmt::format("{} at {}", document.error().message, place(text, document.error().offset))};
  Inventory inventory;
  if (auto r = read_inventory(*document, inventory); !r) {
    return Err{fmt::format("{} at {}", r.error().message, place(text, r.error().offset))};
  }
  return inventory;
}

// The buffer starts one byte beyond the fstat size, so a file that grew after fstat still fills
// it. Filling it doubles it, up to kMaxReadFile + 1, and filling that size fails as too large. For
// example, a 100-byte file gets a 101-byte buffer, and 100 bytes followed by end of file leave
// `got` at 100.
Result<std::string> read_utf8_file(const fs::path& path) {
  auto opened = files::open_regular(path);
  if (!opened) return Err{files::open_os_error(opened.error())};
  UniqueFd fd(*opened);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return Err{files::os_error(errno)};
  const auto too_large = [] { return Err{fmt::format("larger than {} MiB", kMaxReadFile >> 20)}; };
  if (static_cast<uint64_t>(status.st_size) > kMaxReadFile) return too_large();
  // Read to the limit and one byte beyond, for a file that grows meanwhile.
  std::string text(static_cast<size_t>(status.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() > kMaxReadFile) return too_large();
      text.resize(std::min(text.size() * 2, kMaxReadFile + 1));
    }
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{files::os_error(errno)};
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  // Validated only once the whole text is in, so an invalid sequence anywhere rejects the file.
  if (utf8_error(text)) return Err{std::string("stream did not contain valid UTF-8")};
  return text;
}

fs::path inventory_path() { return fs::path(home_dir().value_or(".")) / ".korvane" / "mcp_hosts.json"; }

// With no secrets it never stats. A stat failure, or a mode with neither group- nor other-read
// bits, gives no warning either.
std::optional<std::string> exposed_secrets(const Inventory& inventory) {
  const bool secrets = std::any_of(inventory.hosts.begin(), inventory.hosts.end(), [](const HostConfig& host) {
    const auto* key = std::get_if<AuthConfig::Key>(&host.auth.method);
    return std::holds_alternative<AuthConfig::Password>(host.auth.method) || (key && key->passphrase);
  });
  const fs::path path = inventory_path();
  struct stat status {};
  if (!secrets || ::stat(path.c_str(), &status) != 0 || !(status.st_mode & (S_IRGRP | S_IROTH))) return std::nullopt;
  const std::string shown = utf8_lossy(path.native());
  return fmt::format(
      "korvane-mcp: warning: {} holds passwords or key passphrases and other users may read it; make it yours "
      "alone: chmod 600 {}",
      shown, shown);
}

// Any stat failure, not only a missing file, takes the empty-inventory path with a note.
Result<Inventory> Inventory::load() {
  fs::path path = inventory_path();
  const std::string shown = utf8_lossy(path.native());
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    note(fmt::format("korvane-mcp: no inventory at {} (create it to expose hosts)", shown));
    return Inventory{};
  }
  auto text = read_utf8_file(path);
  if (!text) return Err{std::move(text).error()};
  auto inventory = parse(*text);
  // Parse errors gain the path; read errors are returned as they are.
  if (!inventory) return Err{fmt::format("invalid {}: {}", shown, inventory.error())};
  return inventory;
}

// "~" alone, "~user/x" and a "~/" without a known home directory are all returned unchanged.
fs::path expand_tilde(std::string_view path) {
  if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
    if (auto home = home_dir()) return fs::path(*home) / fs::path(path.substr(2));
  }
  return fs::path(path);
}

}  // namespace korvane::mcp
