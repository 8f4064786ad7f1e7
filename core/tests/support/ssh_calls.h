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

inline void disconnect_session(const std::string& id) {
  call([&](DartPort p) { wire_korvane_api_disconnect_session(p, wire_text(id)); });
}

// A session made from `record` and signed in with `key`: its id, or "" with
// `error` naming the step that failed (a session made but not signed in is
// disconnected).
inline std::string signed_in_session(const SshHostRecord& record, const std::string& key, std::string& error,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
  Reply created = create_session(record);
  if (created.kind != 0) {
    error = "create_session: " + created.payload.s;
    return "";
  }
  Reply connected = connect_with_key(created.payload.s, key, timeout);
  if (connected.kind == 0) return created.payload.s;
  error = "connect: " + connected.payload.s;
  disconnect_session(created.payload.s);
  return "";
}

// Opens a shell with a 200x50 terminal on session `id`, streams its output
// to `stream` and types `command` in it; false when any of the three fails.
inline bool type_in_new_shell(const std::string& id, DartPort stream, const std::string& command) {
  return call([&](DartPort p) { wire_korvane_api_open_shell(p, wire_text(id), 200, 50); }).kind == 0 &&
         call([&](DartPort p) {
           wire_korvane_api_terminal_output_stream(p, wire_text(id), wire_text(std::to_string(stream)));
         }).kind == 0 &&
         call([&](DartPort p) {
           wire_korvane_api_write_to_terminal(p, wire_text(id), wire_bytes({command.begin(), command.end()}));
         }).kind == 0;
}

}  // namespace korvane::test
