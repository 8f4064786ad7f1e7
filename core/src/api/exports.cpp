// The export table: one entry per api function. An entry names the mode
// (plain: worker pool, async: runtime) and the api function in
// korvane::api; the C signature is declared in korvane_core.h and must match
// the api function's parameters (checked at compile time).
#include <korvane_core.h>

#include "api/agent_api.h"
#include "api/backup_api.h"
#include "api/core_api.h"
#include "api/crypto_api.h"
#include "api/db_api.h"
#include "api/forward_api.h"
#include "api/keystore_api.h"
#include "api/local_api.h"
#include "api/picture_api.h"
#include "api/recording_api.h"
#include "api/remote_desktop_api.h"
#include "api/serial_api.h"
#include "api/sftp_api.h"
#include "api/stats_api.h"
#include "api/ssh_api.h"
#include "api/telnet_api.h"
#include "bridge/call.h"
#include "bridge/handler.h"

using korvane::bridge::WireText;

namespace {
// A session's input takes effect in the order the GUI sent it, however
// quickly the calls follow each other: keystrokes, and on a remote desktop
// also pointer events and the clipboard set before the key that pastes it.
constexpr const char* kShellInput = "ssh shell";
// Telnet keystrokes take this turn, but telnet_resize below takes none, so resizes are not put in
// line with the writes.
constexpr const char* kTelnetInput = "telnet";
// Only serial_write uses this key; serial_read takes no turn and is not ordered against the
// writes.
constexpr const char* kSerialInput = "serial";
// Only local_terminal_write uses this key; resize and the output stream take no turn.
constexpr const char* kLocalTerminalInput = "local terminal";
// Key, pointer, Ctrl+Alt+Del and clipboard set share this one key; clipboard get, resize, status
// and disconnect take none.
constexpr const char* kDesktopInput = "remote desktop";
// Opening and closing a session take turns as well: a close made while the
// open of the same id still runs waits for it and closes what it opened,
// where it would otherwise find nothing and leave the session up with no one
// to close it. These turns are kept apart from the input's, which may wait
// on a peer or a program that stopped reading: a close never waits behind
// them. SSH keeps its own mark on a session being connected, set by a
// disconnect meanwhile; a remote desktop's id is made by its connect, so no
// close can come before it.
constexpr const char* kTelnetSession = "telnet session";
// serial_connect and serial_disconnect share this key, and both run on the worker pool.
constexpr const char* kSerialSession = "serial session";
// Taken by local_terminal_open and local_terminal_close, which are both async.
constexpr const char* kLocalTerminalSession = "local terminal session";
// Only db_open and db_close share this key, so the same open-then-close rule holds for connection
// ids; queries and listings take no turn.
constexpr const char* kDatabaseConnection = "database connection";
}  // namespace

extern "C" {

// ---- generated-layer companions ----

int32_t wire_korvane_api_hash(void) { return static_cast<int32_t>(0xB8F75910u); }

// Completes a pending callback by its call id alone; the delivered bytes are never read, and len
// is ignored.
void wire_korvane_deliver_output(int32_t call_id, uint8_t* ptr, int32_t capacity, int32_t /*len*/) {
  // The callback is answered first and the block is released afterwards, using its capacity.
  korvane::bridge::BridgeHandler::get().answer_pending_callback(call_id);
  korvane::bridge::release_byte_block(ptr, capacity);
}

// No api function is routed through a byte stream, so every call here fails: func_id 12, for
// example, posts a panic ending in "(function 12)" to the port.
void wire_korvane_dispatch_primary(int32_t func_id, DartPort port, uint8_t* ptr, int32_t capacity, int32_t) {
  // The block is released, unread, before the panic is posted.
  korvane::bridge::release_byte_block(ptr, capacity);
  korvane::bridge::post_panic(port, "no api function is dispatched by byte stream (function " +
                                        std::to_string(func_id) + ")");
}

// A synchronous byte-stream call has no port to answer on; the block is released and nothing else
// happens.
void wire_korvane_dispatch_sync(int32_t, uint8_t* ptr, int32_t capacity, int32_t) {
  korvane::bridge::release_byte_block(ptr, capacity);
}

// ---- start-up, version, record defaults ----

void wire_korvane_api_init_korvane(DartPort port) { KORVANE_CALL(plain, init_korvane, port); }
// A constant text, yet it still runs on the worker pool like any other plain call.
void wire_korvane_api_get_version(DartPort port) { KORVANE_CALL(plain, get_version, port); }
// The three default records take no argument beyond the reply port, and each only returns fixed
// values.
void wire_korvane_api_ffi_serial_config_default(DartPort port) { KORVANE_CALL(plain, ffi_serial_config_default, port); }
void wire_korvane_api_ffi_telnet_config_default(DartPort port) { KORVANE_CALL(plain, ffi_telnet_config_default, port); }
void wire_korvane_api_ffi_system_stats_default(DartPort port) { KORVANE_CALL(plain, ffi_system_stats_default, port); }

// ---- SSH sessions, shells and commands ----

void wire_korvane_api_create_session(DartPort port, wire_cst_ffi_ssh_host* host) { KORVANE_CALL(async, create_session, port, host); }
void wire_korvane_api_connect_session(DartPort port, WireText* session_id, WireText* password, WireText* private_key, WireText* passphrase, wire_cst_ffi_jump_config* jump) {
  // The password, private key and passphrase arrive as separate texts, and the jump host arrives
  // as its own record.
  KORVANE_CALL(async, connect_session, port, session_id, password, private_key, passphrase, jump);
}
void wire_korvane_api_connect_session_via_agent(DartPort port, WireText* session_id, WireText* preferred_key) {
  // An agent connect needs only the session id and a preferred key text.
  KORVANE_CALL(async, connect_session_via_agent, port, session_id, preferred_key);
}
// Disconnect takes no turn; the kTelnetSession note above gives SSH's own connecting mark as the
// reason.
void wire_korvane_api_disconnect_session(DartPort port, WireText* session_id) { KORVANE_CALL(async, disconnect_session, port, session_id); }
void wire_korvane_api_is_session_connected(DartPort port, WireText* session_id) { KORVANE_CALL(async, is_session_connected, port, session_id); }
// Takes no session id, only the reply port.
void wire_korvane_api_cleanup_dead_sessions(DartPort port) { KORVANE_CALL(async, cleanup_dead_sessions, port); }
// cols and rows are int32_t here, while the telnet calls below use uint16_t.
void wire_korvane_api_open_shell(DartPort port, WireText* session_id, int32_t cols, int32_t rows) { KORVANE_CALL(async, open_shell, port, session_id, cols, rows); }
// Resize takes no turn, so it is not ordered against write_to_terminal.
void wire_korvane_api_resize_terminal(DartPort port, WireText* session_id, int32_t cols, int32_t rows) { KORVANE_CALL(async, resize_terminal, port, session_id, cols, rows); }
// write_to_terminal is the only SSH call that takes a turn.
void wire_korvane_api_write_to_terminal(DartPort port, WireText* session_id, WireText* data) { KORVANE_CALL_IN_ORDER(async, kShellInput, write_to_terminal, port, session_id, data); }
void wire_korvane_api_read_terminal_output(DartPort port, WireText* session_id) { KORVANE_CALL(async, read_terminal_output, port, session_id); }
// The stream is given a sink text as well as the session id, unlike read_terminal_output above.
void wire_korvane_api_terminal_output_stream(DartPort port, WireText* session_id, WireText* sink) { KORVANE_CALL(async, terminal_output_stream, port, session_id, sink); }
void wire_korvane_api_terminal_shell_exit(DartPort port, WireText* session_id) { KORVANE_CALL(async, terminal_shell_exit, port, session_id); }
// A command runs with no turn, apart from the shell input.
void wire_korvane_api_exec_command(DartPort port, WireText* session_id, WireText* command) { KORVANE_CALL(async, exec_command, port, session_id, command); }

// ---- remote statistics ----

void wire_korvane_api_get_session_stats(DartPort port, WireText* session_id) { KORVANE_CALL(async, get_session_stats, port, session_id); }
// get_session_stats above is async and needs a session; this call and the four below take none and
// run on the worker pool.
void wire_korvane_api_get_stats_command(DartPort port) { KORVANE_CALL(plain, get_stats_command, port); }
void wire_korvane_api_parse_stats_output(DartPort port, WireText* output) { KORVANE_CALL(plain, parse_stats_output, port, output); }
// The helpers take unsigned 64-bit counts, so byte totals and rates above 4 GiB cross intact.
void wire_korvane_api_format_bytes(DartPort port, uint64_t bytes) { KORVANE_CALL(plain, format_bytes, port, bytes); }
void wire_korvane_api_format_rate(DartPort port, uint64_t bytes_per_second) { KORVANE_CALL(plain, format_rate, port, bytes_per_second); }
void wire_korvane_api_format_uptime(DartPort port, uint64_t seconds) { KORVANE_CALL(plain, format_uptime, port, seconds); }

// ---- SFTP ----

void wire_korvane_api_sftp_open(DartPort port, WireText* session_id) { KORVANE_CALL(async, sftp_open, port, session_id); }
// No SFTP call takes a turn, and every one of them is async.
void wire_korvane_api_sftp_list_dir(DartPort port, WireText* session_id, WireText* path) { KORVANE_CALL(async, sftp_list_dir, port, session_id, path); }
void wire_korvane_api_sftp_pwd(DartPort port, WireText* session_id) { KORVANE_CALL(async, sftp_pwd, port, session_id); }
void wire_korvane_api_sftp_read_file(DartPort port, WireText* session_id, WireText* path) { KORVANE_CALL(async, sftp_read_file, port, session_id, path); }
// offset and length are both uint64_t, so ranges beyond 4 GiB can be named.
void wire_korvane_api_sftp_read_range(DartPort port, WireText* session_id, WireText* path, uint64_t offset, uint64_t length) {
  KORVANE_CALL(async, sftp_read_range, port, session_id, path, offset, length);
}
void wire_korvane_api_sftp_write_file(DartPort port, WireText* session_id, WireText* path, wire_cst_list_prim_u_8_loose* data) {
  // File contents travel as a byte list, not as WireText.
  KORVANE_CALL(async, sftp_write_file, port, session_id, path, data);
}
void wire_korvane_api_sftp_mkdir(DartPort port, WireText* session_id, WireText* path) { KORVANE_CALL(async, sftp_mkdir, port, session_id, path); }
void wire_korvane_api_sftp_rename(DartPort port, WireText* session_id, WireText* old_path, WireText* new_path) {
  // The source path comes first and the new path second.
  KORVANE_CALL(async, sftp_rename, port, session_id, old_path, new_path);
}
// Directories and files are removed by separate calls.
void wire_korvane_api_sftp_remove_dir(DartPort port, WireText* session_id, WireText* path) { KORVANE_CALL(async, sftp_remove_dir, port, session_id, path); }
void wire_korvane_api_sftp_remove_file(DartPort port, WireText* session_id, WireText* path) { KORVANE_CALL(async, sftp_remove_file, port, session_id, path); }

// ---- port forwards ----

void wire_korvane_api_start_local_forward(DartPort port, WireText* session_id, WireText* local_host, uint16_t local_port, WireText* remote_host, uint16_t remote_port) {
  // For a local forward, the listening side (local_host, local_port) comes first and the
  // destination after.
  KORVANE_CALL(async, start_local_forward, port, session_id, local_host, local_port, remote_host, remote_port);
}
void wire_korvane_api_start_remote_forward(DartPort port, WireText* session_id, WireText* remote_host, uint16_t remote_port, WireText* local_host, uint16_t local_port) {
  // The argument order is the reverse of start_local_forward: remote address first, then the local
  // one.
  KORVANE_CALL(async, start_remote_forward, port, session_id, remote_host, remote_port, local_host, local_port);
}
void wire_korvane_api_start_dynamic_forward(DartPort port, WireText* session_id, WireText* local_host, uint16_t local_port) {
  // Only a listening address is given here, with no fixed destination.
  KORVANE_CALL(async, start_dynamic_forward, port, session_id, local_host, local_port);
}
// A forward is stopped by its forward_id alone, without the session.
void wire_korvane_api_stop_forward(DartPort port, WireText* forward_id) { KORVANE_CALL(async, stop_forward, port, forward_id); }
// Forwards are listed per session.
void wire_korvane_api_list_forwards(DartPort port, WireText* session_id) { KORVANE_CALL(async, list_forwards, port, session_id); }
void wire_korvane_api_ssh_open_local_forward(DartPort port, WireText* session_id, WireText* remote_host, uint16_t remote_port) {
  // Opened by remote address only; it is closed below by listen_addr rather than by a forward id.
  KORVANE_CALL(async, ssh_open_local_forward, port, session_id, remote_host, remote_port);
}
void wire_korvane_api_ssh_close_local_forward(DartPort port, WireText* listen_addr) { KORVANE_CALL(async, ssh_close_local_forward, port, listen_addr); }


// ---- telnet ----

void wire_korvane_api_telnet_connect(DartPort port, WireText* session_id, wire_cst_ffi_telnet_config* config) {
  // connect runs async and disconnect runs plain, but both take the kTelnetSession key.
  KORVANE_CALL_IN_ORDER(async, kTelnetSession, telnet_connect, port, session_id, config);
}
void wire_korvane_api_telnet_write(DartPort port, WireText* session_id, WireText* data) {
  // Each keystroke for a telnet session goes through the kTelnetInput turn.
  KORVANE_CALL_IN_ORDER(async, kTelnetInput, telnet_write, port, session_id, data);
}
void wire_korvane_api_telnet_resize(DartPort port, WireText* session_id, uint16_t cols, uint16_t rows) {
  // cols and rows are uint16_t here.
  KORVANE_CALL(async, telnet_resize, port, session_id, cols, rows);
}
void wire_korvane_api_telnet_read_output(DartPort port, WireText* session_id) {
  // Reading, disconnecting and the connected check run on the worker pool, unlike connect, write
  // and resize.
  KORVANE_CALL(plain, telnet_read_output, port, session_id);
}
void wire_korvane_api_telnet_disconnect(DartPort port, WireText* session_id) {
  KORVANE_CALL_IN_ORDER(plain, kTelnetSession, telnet_disconnect, port, session_id);
}
void wire_korvane_api_telnet_is_connected(DartPort port, WireText* session_id) {
  KORVANE_CALL(plain, telnet_is_connected, port, session_id);
}


// ---- serial ports ----

void wire_korvane_api_serial_connect(DartPort port, WireText* session_id, wire_cst_ffi_serial_config* config) {
  // Every serial call is plain; connect and disconnect share kSerialSession.
  KORVANE_CALL_IN_ORDER(plain, kSerialSession, serial_connect, port, session_id, config);
}
void wire_korvane_api_serial_write(DartPort port, WireText* session_id, WireText* data) {
  // Writes keep their order under kSerialInput, apart from the connect and disconnect turn.
  KORVANE_CALL_IN_ORDER(plain, kSerialInput, serial_write, port, session_id, data);
}
// A read takes no turn.
void wire_korvane_api_serial_read(DartPort port, WireText* session_id) { KORVANE_CALL(plain, serial_read, port, session_id); }
void wire_korvane_api_serial_disconnect(DartPort port, WireText* session_id) {
  KORVANE_CALL_IN_ORDER(plain, kSerialSession, serial_disconnect, port, session_id);
}
void wire_korvane_api_serial_is_connected(DartPort port, WireText* session_id) {
  KORVANE_CALL(plain, serial_is_connected, port, session_id);
}
// Lists ports without any session id.
void wire_korvane_api_serial_list_ports(DartPort port) { KORVANE_CALL(plain, serial_list_ports, port); }

// ---- local terminal ----

void wire_korvane_api_local_terminal_open(DartPort port, WireText* session_id, WireText* command,
                                          WireText* working_directory, int32_t cols, int32_t rows) {
  // command and working_directory are texts; cols and rows are int32_t, as for the SSH shell.
  KORVANE_CALL_IN_ORDER(async, kLocalTerminalSession, local_terminal_open, port, session_id, command, working_directory, cols, rows);
}
void wire_korvane_api_local_terminal_output_stream(DartPort port, WireText* session_id, WireText* sink) {
  // The output stream takes a sink text and no turn.
  KORVANE_CALL(async, local_terminal_output_stream, port, session_id, sink);
}
void wire_korvane_api_local_terminal_write(DartPort port, WireText* session_id, WireText* data) {
  // Writes go in the order sent under kLocalTerminalInput.
  KORVANE_CALL_IN_ORDER(async, kLocalTerminalInput, local_terminal_write, port, session_id, data);
}
void wire_korvane_api_local_terminal_resize(DartPort port, WireText* session_id, int32_t cols, int32_t rows) {
  // Resize takes no turn.
  KORVANE_CALL(async, local_terminal_resize, port, session_id, cols, rows);
}
void wire_korvane_api_local_terminal_close(DartPort port, WireText* session_id) {
  // A close waits its turn behind an open of the same id under kLocalTerminalSession.
  KORVANE_CALL_IN_ORDER(async, kLocalTerminalSession, local_terminal_close, port, session_id);
}

// ---- key cache and built-in agent ----

void wire_korvane_api_agent_add_key(DartPort port, WireText* id, WireText* name, WireText* private_key,
                                    WireText* file_path) {
  // A key is registered by id with a name, its private key text and a file path.
  KORVANE_CALL(async, agent_add_key, port, id, name, private_key, file_path);
}
void wire_korvane_api_agent_get_key(DartPort port, WireText* id) { KORVANE_CALL(async, agent_get_key, port, id); }
void wire_korvane_api_agent_get_keys(DartPort port) { KORVANE_CALL(async, agent_get_keys, port); }
void wire_korvane_api_agent_remove_key(DartPort port, WireText* id) { KORVANE_CALL(async, agent_remove_key, port, id); }
// Unlocking takes the private key text again along with the passphrase.
void wire_korvane_api_agent_unlock_key(DartPort port, WireText* id, WireText* private_key, WireText* passphrase) {
  KORVANE_CALL(async, agent_unlock_key, port, id, private_key, passphrase);
}
void wire_korvane_api_agent_lock_key(DartPort port, WireText* id) { KORVANE_CALL(async, agent_lock_key, port, id); }
// lock_all, clear and expire_keys take no id, only the reply port.
void wire_korvane_api_agent_lock_all(DartPort port) { KORVANE_CALL(async, agent_lock_all, port); }
void wire_korvane_api_agent_clear(DartPort port) { KORVANE_CALL(async, agent_clear, port); }
void wire_korvane_api_agent_expire_keys(DartPort port) { KORVANE_CALL(async, agent_expire_keys, port); }
void wire_korvane_api_agent_is_key_unlocked(DartPort port, WireText* id) {
  KORVANE_CALL(async, agent_is_key_unlocked, port, id);
}
void wire_korvane_api_agent_get_unlocked_key(DartPort port, WireText* id) {
  KORVANE_CALL(async, agent_get_unlocked_key, port, id);
}
void wire_korvane_api_agent_get_unlocked_key_passphrase(DartPort port, WireText* id) {
  // Returns the cached passphrase by id, as its own call apart from the key.
  KORVANE_CALL(async, agent_get_unlocked_key_passphrase, port, id);
}
// The timeout is a signed 64-bit count of seconds.
void wire_korvane_api_agent_set_cache_timeout(DartPort port, int64_t seconds) {
  KORVANE_CALL(async, agent_set_cache_timeout, port, seconds);
}
void wire_korvane_api_agent_get_cache_timeout(DartPort port) { KORVANE_CALL(async, agent_get_cache_timeout, port); }
void wire_korvane_api_start_key_agent(DartPort port, wire_cst_list_String* key_ids) {
  // key_ids arrives as a list of texts.
  KORVANE_CALL(async, start_key_agent, port, key_ids);
}
// The running check and the endpoint run on the worker pool, while start_key_agent is async.
void wire_korvane_api_is_key_agent_running(DartPort port) { KORVANE_CALL(plain, is_key_agent_running, port); }
void wire_korvane_api_key_agent_endpoint(DartPort port) { KORVANE_CALL(plain, key_agent_endpoint, port); }
void wire_korvane_api_agent_is_key_encrypted(DartPort port, WireText* private_key) {
  // Takes the key text itself, not an id.
  KORVANE_CALL(plain, agent_is_key_encrypted, port, private_key);
}
// Takes no argument beyond the reply port.
void wire_korvane_api_agent_scan_ssh_directory(DartPort port) { KORVANE_CALL(plain, agent_scan_ssh_directory, port); }


// ---- secret store ----

void wire_korvane_api_keystore_get_secret(DartPort port, WireText* service, WireText* account) {
  // Each secret is addressed by a service and account pair.
  KORVANE_CALL(async, keystore_get_secret, port, service, account);
}
void wire_korvane_api_keystore_set_secret(DartPort port, WireText* service, WireText* account, WireText* secret) {
  KORVANE_CALL(async, keystore_set_secret, port, service, account, secret);
}
void wire_korvane_api_keystore_delete_secret(DartPort port, WireText* service, WireText* account) {
  KORVANE_CALL(async, keystore_delete_secret, port, service, account);
}
// A probe takes no argument.
void wire_korvane_api_keystore_probe(DartPort port) { KORVANE_CALL(async, keystore_probe, port); }

// ---- recording pictures ----

void wire_korvane_api_remote_desktop_record_picture(DartPort port, WireText* pixels, uint16_t width, uint16_t height,
                                                    WireText* job_id, WireText* recording_key,
                                                    WireText* previous_digest) {
  // The pixels travel as WireText; width and height are uint16_t, and the job id, recording key
  // and previous digest are texts.
  KORVANE_CALL(plain, remote_desktop_record_picture, port, pixels, width, height, job_id, recording_key,
               previous_digest);
}

// ---- remote desktops ----

void wire_korvane_api_remote_desktop_connect(DartPort port, wire_cst_ffi_remote_desktop_config* config) {
  // Unlike the other remote desktop calls, connect takes only the config record.
  KORVANE_CALL(async, remote_desktop_connect, port, config);
}
void wire_korvane_api_remote_desktop_frames(DartPort port, WireText* session_id, WireText* sink) {
  // Frames are delivered to a sink named by text.
  KORVANE_CALL(async, remote_desktop_frames, port, session_id, sink);
}
void wire_korvane_api_remote_desktop_status(DartPort port, WireText* session_id) {
  // Status and disconnect run on the worker pool and take no turn.
  KORVANE_CALL(plain, remote_desktop_status, port, session_id);
}
void wire_korvane_api_remote_desktop_disconnect(DartPort port, WireText* session_id) {
  KORVANE_CALL(plain, remote_desktop_disconnect, port, session_id);
}
void wire_korvane_api_remote_desktop_key(DartPort port, WireText* session_id, uint32_t code, uint32_t ch, bool down) {
  // code and ch are both uint32_t; down is a bool.
  KORVANE_CALL_IN_ORDER(plain, kDesktopInput, remote_desktop_key, port, session_id, code, ch, down);
}
void wire_korvane_api_remote_desktop_pointer(DartPort port, WireText* session_id, uint16_t x, uint16_t y,
                                             uint8_t buttons, uint16_t wheel_x, uint16_t wheel_y) {
  // x, y and the two wheel values are uint16_t, and buttons is a uint8_t.
  KORVANE_CALL_IN_ORDER(plain, kDesktopInput, remote_desktop_pointer, port, session_id, x, y, buttons, wheel_x, wheel_y);
}
void wire_korvane_api_remote_desktop_resize(DartPort port, WireText* session_id, uint16_t width, uint16_t height) {
  // Resize takes no turn, so it is not ordered against the input.
  KORVANE_CALL(plain, remote_desktop_resize, port, session_id, width, height);
}
void wire_korvane_api_remote_desktop_ctrl_alt_del(DartPort port, WireText* session_id) {
  KORVANE_CALL_IN_ORDER(plain, kDesktopInput, remote_desktop_ctrl_alt_del, port, session_id);
}
void wire_korvane_api_remote_desktop_clipboard_get(DartPort port, WireText* session_id) {
  // Reading the clipboard takes no turn; only setting it does.
  KORVANE_CALL(plain, remote_desktop_clipboard_get, port, session_id);
}
void wire_korvane_api_remote_desktop_clipboard_set(DartPort port, WireText* session_id, WireText* text) {
  // Shares kDesktopInput with keys and pointer events.
  KORVANE_CALL_IN_ORDER(plain, kDesktopInput, remote_desktop_clipboard_set, port, session_id, text);
}

// ---- cryptography and keys ----

void wire_korvane_api_generate_random_password(DartPort port, uint32_t length) {
  // Every cryptography call here is plain and runs on the worker pool.
  KORVANE_CALL(plain, generate_random_password, port, length);
}
// salt may be absent, because derive_master_key takes an optional.
void wire_korvane_api_derive_master_key(DartPort port, WireText* password, WireText* salt) { KORVANE_CALL(plain, derive_master_key, port, password, salt); }
void wire_korvane_api_generate_dek(DartPort port) { KORVANE_CALL(plain, generate_dek, port); }
// data arrives as WireText, although encrypt_data takes Bytes.
void wire_korvane_api_encrypt_data(DartPort port, WireText* password, WireText* salt, WireText* data) { KORVANE_CALL(plain, encrypt_data, port, password, salt, data); }
void wire_korvane_api_decrypt_data(DartPort port, WireText* password, WireText* salt, WireText* data) { KORVANE_CALL(plain, decrypt_data, port, password, salt, data); }
void wire_korvane_api_encrypt_with_key(DartPort port, WireText* key, WireText* data) { KORVANE_CALL(plain, encrypt_with_key, port, key, data); }
// The key arrives as text and is decoded from base64 inside decrypt_with_key.
void wire_korvane_api_decrypt_with_key(DartPort port, WireText* key, WireText* data) { KORVANE_CALL(plain, decrypt_with_key, port, key, data); }
void wire_korvane_api_hash_password(DartPort port, WireText* password) { KORVANE_CALL(plain, hash_password, port, password); }
void wire_korvane_api_verify_password(DartPort port, WireText* password, WireText* stored_hash) { KORVANE_CALL(plain, verify_password, port, password, stored_hash); }
void wire_korvane_api_generate_keypair(DartPort port, WireText* comment, int32_t key_type, WireText* passphrase) {
  // key_type crosses as int32_t, while generate_keypair takes an FfiKeyType.
  KORVANE_CALL(plain, generate_keypair, port, comment, key_type, passphrase);
}
void wire_korvane_api_generate_ssh_key(DartPort port, WireText* name, int32_t key_type, WireText* password,
                                       WireText* salt) {
  // key_type is int32_t here as well; the salt is base64 text.
  KORVANE_CALL(plain, generate_ssh_key, port, name, key_type, password, salt);
}
void wire_korvane_api_inspect_private_key(DartPort port, WireText* private_key, WireText* passphrase) {
  KORVANE_CALL(plain, inspect_private_key, port, private_key, passphrase);
}
void wire_korvane_api_public_key_from_pem(DartPort port, WireText* private_key, WireText* passphrase) {
  // passphrase may be absent, because the api function takes an optional.
  KORVANE_CALL(plain, public_key_from_pem, port, private_key, passphrase);
}
void wire_korvane_api_ed25519_verify(DartPort port, WireText* public_key, WireText* message, WireText* signature) {
  // message travels as WireText and becomes Bytes for ed25519_verify; the key and the signature
  // stay texts.
  KORVANE_CALL(plain, ed25519_verify, port, public_key, message, signature);
}


// ---- backup archives ----

void wire_korvane_api_backup_generate_keypair(DartPort port) { KORVANE_CALL(plain, backup_generate_keypair, port); }
// Both backup calls are plain; the archive path, private key and output path are all texts.
void wire_korvane_api_backup_decrypt_archive(DartPort port, WireText* archive_path, WireText* private_key, WireText* output_path) { KORVANE_CALL(plain, backup_decrypt_archive, port, archive_path, private_key, output_path); }


// ---- session recordings ----

void wire_korvane_api_recording_new_header(DartPort port) { KORVANE_CALL(plain, recording_new_header, port); }
// index is uint32_t, and final_ is a bool.
void wire_korvane_api_recording_seal_frame(DartPort port, WireText* key, WireText* header, uint32_t index, bool final_, WireText* plaintext) { KORVANE_CALL(plain, recording_seal_frame, port, key, header, index, final_, plaintext); }
void wire_korvane_api_recording_encrypt_bytes(DartPort port, WireText* key, WireText* data) { KORVANE_CALL(plain, recording_encrypt_bytes, port, key, data); }
void wire_korvane_api_recording_encrypt_file(DartPort port, WireText* key, WireText* input_path, WireText* output_path) { KORVANE_CALL(plain, recording_encrypt_file, port, key, input_path, output_path); }
// allow_incomplete is passed on to each of the three decrypt variants.
void wire_korvane_api_recording_decrypt_bytes(DartPort port, WireText* key, WireText* data, bool allow_incomplete) { KORVANE_CALL(plain, recording_decrypt_bytes, port, key, data, allow_incomplete); }
void wire_korvane_api_recording_decrypt_path(DartPort port, WireText* key, WireText* path, bool allow_incomplete) { KORVANE_CALL(plain, recording_decrypt_path, port, key, path, allow_incomplete); }
void wire_korvane_api_recording_decrypt_file(DartPort port, WireText* key, WireText* input_path, WireText* output_path, bool allow_incomplete) { KORVANE_CALL(plain, recording_decrypt_file, port, key, input_path, output_path, allow_incomplete); }

// ---- databases ----

void wire_korvane_api_db_open(DartPort port, WireText* id, WireText* engine, WireText* host, uint16_t db_port,
                              WireText* database, WireText* user, WireText* password, WireText* ssl_mode) {
  // The database's port is named db_port because port already names the reply port.
  KORVANE_CALL_IN_ORDER(async, kDatabaseConnection, db_open, port, id, engine, host, db_port, database, user, password, ssl_mode);
}
// A close waits behind an open of the same id under kDatabaseConnection.
void wire_korvane_api_db_close(DartPort port, WireText* id) { KORVANE_CALL_IN_ORDER(async, kDatabaseConnection, db_close, port, id); }
void wire_korvane_api_db_query(DartPort port, WireText* id, WireText* query, int32_t max_rows, WireText* database) {
  // max_rows crosses as int32_t, as the api function takes it.
  KORVANE_CALL(async, db_query, port, id, query, max_rows, database);
}
void wire_korvane_api_db_query_read_only(DartPort port, WireText* id, WireText* query, int32_t max_rows,
                                         WireText* database) {
  // The read-only query has the same arguments as db_query.
  KORVANE_CALL(async, db_query_read_only, port, id, query, max_rows, database);
}
// Lists databases by connection id alone.
void wire_korvane_api_db_databases(DartPort port, WireText* id) { KORVANE_CALL(async, db_databases, port, id); }
void wire_korvane_api_db_tables(DartPort port, WireText* id, WireText* database) {
  // database may be an empty text, which selects the connection's own database.
  KORVANE_CALL(async, db_tables, port, id, database);
}
void wire_korvane_api_db_columns(DartPort port, WireText* id, WireText* database, WireText* schema, WireText* table) {
  // schema and table are passed on as texts.
  KORVANE_CALL(async, db_columns, port, id, database, schema, table);
}
void wire_korvane_api_db_table_overview(DartPort port, WireText* id, WireText* database, WireText* schema,
                                        WireText* table) {
  // Takes the same four texts as db_columns.
  KORVANE_CALL(async, db_table_overview, port, id, database, schema, table);
}


}  // extern "C"
