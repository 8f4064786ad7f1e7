// The SSH session exports as the GUI calls them, for the tests and
// benchmarks: a session made from a host record, signed in with a key.
#pragma once

#include <korvane_core.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/fake_gui.h"

namespace korvane::test {

// The host record create_session takes, as the GUI fills it.
struct SshHostRecord {
  std::string name;
  uint16_t port = 22;
  std::string username;
  std::string auth_method = "key";
  std::string id{};  // the GUI's host id; one that is no UUID gets a new one
  std::string host = "127.0.0.1";
};

// create_session's reply: the new session's id, or the error text.
inline Reply create_session(const SshHostRecord& record) {
  return call([&](DartPort p) {
    auto* host = wire_korvane_cst_new_box_autoadd_ffi_ssh_host();
    host->id = wire_text(record.id);
    host->name = wire_text(record.name);
    host->host = wire_text(record.host);
    host->port = record.port;
    host->username = wire_text(record.username);
    host->auth_method = wire_text(record.auth_method);
    wire_korvane_api_create_session(p, host);
  });
}

// Starts connect_session signing in with the private key text `key` (no
// password, passphrase or jump host); the reply goes to `p`.
inline void start_connect_with_key(DartPort p, const std::string& id, const std::string& key) {
  wire_korvane_api_connect_session(p, wire_text(id), nullptr, wire_text(key), nullptr, nullptr);
}

inline Reply connect_with_key(const std::string& id, const std::string& key,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  return call([&](DartPort p) { start_connect_with_key(p, id, key); }, timeout);
}

}  // namespace korvane::test
