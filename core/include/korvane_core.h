/*
 * korvane_core: the C interface that the desktop GUI binds to.
 *
 * Calls. Every api function has one export, `wire_korvane_api_<name>`. Its
 * first parameter is the reply port of the GUI; the arguments follow in
 * order; it returns at once and the outcome arrives later as one message on
 * the port:
 *
 *   [0, value]       success (value is null for functions without a result)
 *   [1, "text"]      the api function's error text
 *   [2]              stream closed (only ever on a stream's own port)
 *   [3, "text"]      panic: a bad argument or an internal failure
 *
 * Arguments. Argument blocks (texts, byte lists, lists, record boxes) come
 * from the `wire_korvane_cst_new_*` allocators below, are filled by the
 * caller and belong to the library from the moment of the call: never touch
 * or free them afterwards. Texts are UTF-8 byte lists without terminator; an
 * optional text or record is a null pointer when absent (the declarations
 * below say which are optional). A stream sink is a text holding the stream
 * port's number in decimal.
 *
 * Argument errors. A bad argument (a null pointer the declaration does not
 * mark optional, a record's text field and an element of a list of texts
 * included; a list whose count promises elements without a block; a text
 * that is not UTF-8; a stream sink that is not a decimal number; a key type
 * out of range) is answered with [3, "text"] (for a null, naming the
 * argument) before anything runs. That reply is posted synchronously, on
 * the caller's thread, through the posting function, before the export
 * returns. A binding that holds a lock while it calls an export must not
 * take that lock in its posting function: it would wait for itself.
 *
 * Order. Input to one session takes effect in the order of the calls,
 * however quickly they follow each other: write_to_terminal,
 * local_terminal_write, telnet_write, serial_write, remote_desktop_key,
 * remote_desktop_pointer, remote_desktop_ctrl_alt_del and
 * remote_desktop_clipboard_set on one session id each start once the one
 * before has finished. Opening and closing one id take turns the same
 * way, apart from its input: local_terminal_open and local_terminal_close,
 * telnet_connect and telnet_disconnect, serial_connect and
 * serial_disconnect, db_open and db_close. A close made while the open
 * still runs (a tab closed while it connects) waits for the open and closes
 * what it opened: the open answers as it would have, and the close answers
 * once the session is gone, with what it answers for an open session (null)
 * or, when the open failed, for an unknown id. Either way nothing of the
 * session is left and the id is free. disconnect_session answers at once:
 * a connect_session running on the id drops its session when it ends, or
 * answers "Session not found" if the disconnect came before it began.
 * Calls on different sessions, and all other calls, run side by side.
 *
 * Results. Messages are posted through the function registered with
 * store_dart_post_cobject(); their layout is DartCObject below (kX stands
 * for DartCObject_kX). A value arrives as the object kind of the type the
 * library holds it in, the same for results, record fields, list elements
 * and stream items:
 *
 *   bool                               kBool
 *   uint8_t, uint16_t, int32_t         kInt32
 *   uint32_t, int64_t, uint64_t        kInt64 (a uint64_t keeps its 64 bits:
 *                                      above INT64_MAX it reads negative)
 *   float                              kDouble
 *   text                               kString (UTF-8, NUL-terminated:
 *                                      each invalid sequence and each NUL
 *                                      byte of the text shows as U+FFFD)
 *   byte list                          kExternalTypedData of kUint8; an
 *                                      empty one kTypedData of length 0
 *   absent optional value              kNull
 *   list                               kArray of its elements
 *   record                             kArray of its fields, in the order
 *                                      of the record's list below
 *
 * A record never arrives as a C struct (no `wire_cst_*` struct is ever
 * posted): "Result records" below lists every record that comes back, with
 * each field's kind.
 *
 * Streams. A stream port gets [0, item] for each item, in order, and ends
 * with [2] once: when its session ends or is closed, or when a later call
 * attaches another stream to the same session.
 *
 * Threads. Replies and stream items are posted from the library's own
 * threads, never from the caller's (but for the argument errors above):
 * "pool" exports answer from the worker pool's threads, "async" exports
 * from the async runtime's, and stream items come from the threads that
 * serve the session (an SSH connection's own thread, a local terminal's
 * reader, an RDP session's thread) or from the async runtime. The posting
 * function may run on several threads at once and must be safe for that.
 * Replies to different calls come in any order.
 *
 * Lifetime of a posted object. The object and everything it points to
 * (strings, arrays) live only for the duration of the posting call: copy
 * what you keep. Byte lists are handed over instead: when the posting
 * function returns true, the receiver owns each kExternalTypedData buffer
 * and releases it by calling its `callback` (korvane_release_u8_buffer)
 * with its `peer`; when it returns false, the library frees them itself.
 *
 * Start-up and the log. Nothing of the library runs before the first call.
 * init_korvane starts the library's log, which goes to standard output, one
 * line an event ("2026-01-31T09:30:00.000000Z  INFO target: text"); before
 * it nothing is logged, and a second call answers [3, "Unable to install
 * global subscriber: ..."]. The environment variable KORVANE_LOG picks the
 * levels per target, as in "info,korvane_core::ssh=debug" (default: info;
 * a value that does not parse turns the log off, which is noted on standard
 * error).
 *
 * Memory. The library leaves the process's malloc and its settings as the
 * host has them. Its own buffers that may grow large (a file's content, a
 * listing, a picture, a reply's text, a channel's queue) are mappings of
 * their own from 128 KiB on, unmapped when given back, but for a few kept
 * for the next of their size; a host's own blocks cost the same before and
 * after the library's first call. Some seconds after a session, forward or
 * database connection is closed, or a large reply (a message of 4 MiB or
 * more, such as a listing of a huge directory) is posted, the library
 * unmaps the buffers it kept and hands the free memory inside malloc's
 * heaps back to the system (malloc_trim), so that the process comes back
 * near where it started. A thread of the library that ends after a
 * session's work (an SSH connection's, a remote desktop's, a blocking job's)
 * first hands back the free top of its own malloc arena, which malloc_trim
 * leaves resident, with malloc's own calls; the library's long-lived
 * threads do the same with that give-back.
 *
 * Hosts. Wherever an export takes a host (SSH hosts and jump hosts,
 * forwards' bind addresses and targets, telnet, the database engines), an
 * IPv6 address may be written in brackets, as it is beside a port ("[::1]"):
 * it names the same host as without them. Any other text, brackets and all,
 * goes to the resolver or the driver as it is.
 *
 * SSH host keys. The first connection to a host and port trusts the key the
 * server shows and records it in ~/.korvane/known_hosts, a line
 * "host:port base64-key" (the same for a jump host; an IPv6 host without
 * brackets, "::1:22", however it was typed). A later connection that
 * meets another key fails with an error text that starts "SSH connection
 * error: Unknown server key" and goes on to say that the key CHANGED, with
 * the key now offered and the known_hosts lines to remove; the offered key
 * is also noted in ~/.korvane/known_hosts.offered. Only removing the host's
 * line from known_hosts accepts a new key. A line "@revoked host:port
 * base64-key" refuses that key. A line about the host in another form (a
 * key type before the key, another marker, a key cut short) refuses the
 * connection with an error that names the file, the line and the form
 * expected. A known_hosts that exists but cannot be read refuses every
 * connection.
 */
#ifndef KORVANE_CORE_H
#define KORVANE_CORE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Everything declared here, and nothing else, is exported by the library. */
#pragma GCC visibility push(default)

/* ------------------------------------------------------------------------ */
/* Message objects (binary layout of the Dart native API's message object). */

typedef int64_t DartPort;

typedef enum {
  DartCObject_kNull = 0,
  DartCObject_kBool = 1,
  DartCObject_kInt32 = 2,
  DartCObject_kInt64 = 3,
  DartCObject_kDouble = 4,
  DartCObject_kString = 5,
  DartCObject_kArray = 6,
  DartCObject_kTypedData = 7,
  DartCObject_kExternalTypedData = 8,
} DartCObjectType;

/* Element type of typed data; the library only sends unsigned bytes. */
enum { DartTypedData_kUint8 = 2 };

/* Called by the receiver with the peer when it drops external typed data. */
typedef void (*DartHandleFinalizer)(void *isolate_callback_data, void *peer);

typedef struct DartCObject {
  DartCObjectType type;
  union {
    bool as_bool;
    int32_t as_int32;
    int64_t as_int64;
    double as_double;
    const char *as_string;
    struct {
      intptr_t length;
      struct DartCObject **values;
    } as_array;
    struct {
      int32_t type;
      intptr_t length;
      const uint8_t *values;
    } as_typed_data;
    struct {
      int32_t type;
      intptr_t length;
      uint8_t *data;
      void *peer;
      DartHandleFinalizer callback;
    } as_external_typed_data;
  } value;
} DartCObject;

typedef bool (*DartPostCObjectFn)(DartPort port, DartCObject *message);

/* Registers the GUI's posting function; every reply and stream item goes
 * through it, from the library's threads, several at once (see "Threads"
 * and "Lifetime of a posted object" at the top). Without one, replies are
 * dropped with a warning. */
void store_dart_post_cobject(DartPostCObjectFn fn);

/* Release callback for the unsigned-byte buffers the library hands over. */
void korvane_release_u8_buffer(void *isolate_callback_data, void *peer);

/* ------------------------------------------------------------------------ */
/* Wire forms. Every list header is 16 bytes: element pointer, signed count. */

typedef struct wire_cst_list_prim_u_8_strict {
  uint8_t *ptr;
  int32_t len;
} wire_cst_list_prim_u_8_strict;

/* Same layout and allocator body; the name only tells texts from bytes. */
typedef wire_cst_list_prim_u_8_strict wire_cst_list_prim_u_8_loose;

typedef struct wire_cst_list_String {
  wire_cst_list_prim_u_8_strict **ptr;
  int32_t len;
} wire_cst_list_String;

typedef struct wire_cst_ffi_ssh_host {
  wire_cst_list_prim_u_8_strict *id;
  wire_cst_list_prim_u_8_strict *name;
  wire_cst_list_prim_u_8_strict *host;
  uint16_t port;
  wire_cst_list_prim_u_8_strict *username;
  wire_cst_list_prim_u_8_strict *auth_method; /* "key", "agent", else password */
  wire_cst_list_prim_u_8_strict *key_id;      /* optional */
} wire_cst_ffi_ssh_host;

typedef struct wire_cst_ffi_jump_config {
  wire_cst_list_prim_u_8_strict *host;
  uint16_t port;
  wire_cst_list_prim_u_8_strict *username;
  wire_cst_list_prim_u_8_strict *auth_method; /* "key", else password */
  wire_cst_list_prim_u_8_strict *password;    /* optional */
  wire_cst_list_prim_u_8_strict *private_key; /* optional */
  wire_cst_list_prim_u_8_strict *passphrase;  /* optional */
} wire_cst_ffi_jump_config;

typedef struct wire_cst_ffi_remote_desktop_config {
  wire_cst_list_prim_u_8_strict *protocol; /* "rdp" or "vnc" */
  wire_cst_list_prim_u_8_strict *host;
  uint16_t port;
  wire_cst_list_prim_u_8_strict *username;
  wire_cst_list_prim_u_8_strict *password;
  wire_cst_list_prim_u_8_strict *domain;
  uint16_t width;
  uint16_t height;
  wire_cst_list_prim_u_8_strict *gateway_url;         /* optional */
  wire_cst_list_prim_u_8_strict *gateway_token;       /* optional */
  wire_cst_list_prim_u_8_strict *connector_id;        /* optional */
  wire_cst_list_prim_u_8_strict *trusted_fingerprint; /* optional */
} wire_cst_ffi_remote_desktop_config;

typedef struct wire_cst_ffi_serial_config {
  wire_cst_list_prim_u_8_strict *port_name;
  uint32_t baud_rate;
  uint8_t data_bits;
  uint8_t stop_bits;
  wire_cst_list_prim_u_8_strict *parity;
  wire_cst_list_prim_u_8_strict *flow_control;
} wire_cst_ffi_serial_config;

typedef struct wire_cst_ffi_telnet_config {
  wire_cst_list_prim_u_8_strict *host;
  uint16_t port;
  wire_cst_list_prim_u_8_strict *terminal_type;
  uint16_t cols;
  uint16_t rows;
} wire_cst_ffi_telnet_config;

/* ------------------------------------------------------------------------ */
/* Result records. Each arrives as a kArray of its fields in this order, with
 * the kinds given: int32, int64, double, bool and string are kInt32,
 * kInt64, kDouble, kBool and kString; bytes kExternalTypedData (kTypedData
 * when empty, as the pixels of a frame that is no picture); "or null" kNull
 * when absent (see "Results" at the top).
 *
 * FfiTunnel: [id string, kind string ("local", "remote", "dynamic"),
 *   listen_addr string, target string ("" for a dynamic forward)]
 * FfiFileEntry: [name string, path string, is_dir bool, is_symlink bool,
 *   size int64, permissions int64 (the mode bits, file type included),
 *   permissions_text string ("drwxr-xr-x"), modified int64 (seconds since
 *   1970) or null, owner string (the uid in decimal) or null, group string
 *   (the gid in decimal) or null]
 * FfiSystemStats (32 fields; sizes in bytes): [uptime_secs int64,
 *   cpu_percent double, cpu_cores int64, load_avg_1 double, load_avg_5
 *   double, load_avg_15 double, mem_used int64, mem_total int64, mem_free
 *   int64, mem_cached int64, mem_percent double, swap_used int64, swap_total
 *   int64, swap_percent double, disk_used int64, disk_total int64, disk_free
 *   int64, disk_percent double, net_rx_bytes int64, net_tx_bytes int64,
 *   net_rx_rate int64 (bytes a second), net_tx_rate int64, hostname string,
 *   os_name string, kernel string, arch string, process_count int64, users
 *   string (names, comma-separated), user_count int64, connection_count
 *   int64, listening_ports string (port numbers, comma-separated), boot_time
 *   string (as the host prints it)]; every field zero or "" when unknown
 * FfiSerialPortInfo: [port_name string, port_type string, manufacturer
 *   string or null, product string or null, serial_number string or null]
 * FfiSerialConfig: [port_name string, baud_rate int64, data_bits int32,
 *   stop_bits int32, parity string, flow_control string]
 * FfiTelnetConfig: [host string, port int32, terminal_type string, cols
 *   int32, rows int32]
 * FfiAgentKey: [id string, name string, key_type string, public_key string,
 *   fingerprint string, key_path string or null, is_unlocked bool,
 *   is_encrypted bool, is_supported bool]
 * FfiDiscoveredKey: [path string, name string, key_type string, is_encrypted
 *   bool, public_key string or null, fingerprint string or null]
 * FfiKeyPair: [key_type string, private_key string, public_key string,
 *   fingerprint string]
 * FfiGeneratedSshKey: [id string, name string, key_type string, public_key
 *   string, fingerprint string, created_at int64 (seconds since 1970),
 *   sealed_private_key string]
 * FfiBackupKeyPair: [public_key string, private_key string]
 * FfiDecryptedRecording: [data bytes, complete bool]
 * FfiRemoteDesktopStatus: [protocol string, state string, message string,
 *   width int32, height int32, fingerprint string, via_gateway bool]
 * FfiDesktopRecordPicture: [archive bytes, width int32, height int32, digest
 *   string]
 * FfiDesktopFrame: [kind int32, x int32, y int32, width int32, height int32,
 *   pixels bytes, text string]
 * DbQueryResult: [columns kArray of strings, column_types kArray of strings
 *   ("" where the engine names none), rows_json string, rows_affected int64,
 *   elapsed_ms int64, truncated bool]. rows_json is a JSON text: an array of
 *   rows, each an array of the cells in column order, every cell a JSON
 *   string (the value as text) or null, whatever the column's type; only
 *   Elasticsearch's _id and RabbitMQ's queue name and state are passed on
 *   as the server wrote them (a string from a server that keeps to its
 *   protocol).
 * DbTableInfo: [schema string, name string, is_view bool, row_count int64
 *   (-1 unknown)]
 * DbColumnInfo: [name string, data_type string, nullable bool, primary_key
 *   bool, default_value string or null]
 */

/* The C forms of some result records. Nothing the library posts has these
 * layouts and no export takes them (nor the list forms after them): results
 * arrive as the kArrays listed above, whose kinds differ from these field
 * types (FfiFileEntry's size and permissions arrive as int64). They and their
 * allocators are here only for bindings that declare every wire form. */

typedef struct wire_cst_ffi_agent_key {
  wire_cst_list_prim_u_8_strict *id;
  wire_cst_list_prim_u_8_strict *name;
  wire_cst_list_prim_u_8_strict *key_type;
  wire_cst_list_prim_u_8_strict *public_key;
  wire_cst_list_prim_u_8_strict *fingerprint;
  wire_cst_list_prim_u_8_strict *key_path; /* optional */
  bool is_unlocked;
  bool is_encrypted;
  bool is_supported;
} wire_cst_ffi_agent_key;

typedef struct wire_cst_ffi_desktop_record_picture {
  wire_cst_list_prim_u_8_strict *archive;
  uint16_t width;
  uint16_t height;
  wire_cst_list_prim_u_8_strict *digest;
} wire_cst_ffi_desktop_record_picture;

typedef struct wire_cst_ffi_tunnel {
  wire_cst_list_prim_u_8_strict *id;
  wire_cst_list_prim_u_8_strict *kind;
  wire_cst_list_prim_u_8_strict *listen_addr;
  wire_cst_list_prim_u_8_strict *target;
} wire_cst_ffi_tunnel;

typedef struct wire_cst_db_table_info {
  wire_cst_list_prim_u_8_strict *schema;
  wire_cst_list_prim_u_8_strict *name;
  bool is_view;
  int64_t row_count;
} wire_cst_db_table_info;

typedef struct wire_cst_db_column_info {
  wire_cst_list_prim_u_8_strict *name;
  wire_cst_list_prim_u_8_strict *data_type;
  bool nullable;
  bool primary_key;
  wire_cst_list_prim_u_8_strict *default_value; /* optional */
} wire_cst_db_column_info;

typedef struct wire_cst_ffi_discovered_key {
  wire_cst_list_prim_u_8_strict *path;
  wire_cst_list_prim_u_8_strict *name;
  wire_cst_list_prim_u_8_strict *key_type;
  bool is_encrypted;
  wire_cst_list_prim_u_8_strict *public_key;  /* optional */
  wire_cst_list_prim_u_8_strict *fingerprint; /* optional */
} wire_cst_ffi_discovered_key;

typedef struct wire_cst_ffi_file_entry {
  wire_cst_list_prim_u_8_strict *name;
  wire_cst_list_prim_u_8_strict *path;
  bool is_dir;
  bool is_symlink;
  uint64_t size;
  uint32_t permissions;
  wire_cst_list_prim_u_8_strict *permissions_text;
  int64_t *modified;                    /* optional */
  wire_cst_list_prim_u_8_strict *owner; /* optional */
  wire_cst_list_prim_u_8_strict *group; /* optional */
} wire_cst_ffi_file_entry;

typedef struct wire_cst_ffi_serial_port_info {
  wire_cst_list_prim_u_8_strict *port_name;
  wire_cst_list_prim_u_8_strict *port_type;
  wire_cst_list_prim_u_8_strict *manufacturer;  /* optional */
  wire_cst_list_prim_u_8_strict *product;       /* optional */
  wire_cst_list_prim_u_8_strict *serial_number; /* optional */
} wire_cst_ffi_serial_port_info;

typedef struct wire_cst_list_ffi_tunnel {
  wire_cst_ffi_tunnel *ptr;
  int32_t len;
} wire_cst_list_ffi_tunnel;

typedef struct wire_cst_list_db_table_info {
  wire_cst_db_table_info *ptr;
  int32_t len;
} wire_cst_list_db_table_info;

typedef struct wire_cst_list_db_column_info {
  wire_cst_db_column_info *ptr;
  int32_t len;
} wire_cst_list_db_column_info;

typedef struct wire_cst_list_ffi_agent_key {
  wire_cst_ffi_agent_key *ptr;
  int32_t len;
} wire_cst_list_ffi_agent_key;

typedef struct wire_cst_list_ffi_discovered_key {
  wire_cst_ffi_discovered_key *ptr;
  int32_t len;
} wire_cst_list_ffi_discovered_key;

typedef struct wire_cst_list_ffi_file_entry {
  wire_cst_ffi_file_entry *ptr;
  int32_t len;
} wire_cst_list_ffi_file_entry;

typedef struct wire_cst_list_ffi_serial_port_info {
  wire_cst_ffi_serial_port_info *ptr;
  int32_t len;
} wire_cst_list_ffi_serial_port_info;

/* ------------------------------------------------------------------------ */
/* Allocators: zero-filled blocks from the library's heap. A negative count
 * ends the process. */

wire_cst_ffi_ssh_host *wire_korvane_cst_new_box_autoadd_ffi_ssh_host(void);
wire_cst_ffi_jump_config *wire_korvane_cst_new_box_autoadd_ffi_jump_config(void);
wire_cst_ffi_remote_desktop_config *wire_korvane_cst_new_box_autoadd_ffi_remote_desktop_config(void);
wire_cst_ffi_serial_config *wire_korvane_cst_new_box_autoadd_ffi_serial_config(void);
wire_cst_ffi_telnet_config *wire_korvane_cst_new_box_autoadd_ffi_telnet_config(void);
wire_cst_ffi_agent_key *wire_korvane_cst_new_box_autoadd_ffi_agent_key(void);
wire_cst_ffi_desktop_record_picture *wire_korvane_cst_new_box_autoadd_ffi_desktop_record_picture(void);
int64_t *wire_korvane_cst_new_box_autoadd_i_64(int64_t value);
wire_cst_list_prim_u_8_strict *wire_korvane_cst_new_list_prim_u_8_strict(int32_t len);
wire_cst_list_prim_u_8_loose *wire_korvane_cst_new_list_prim_u_8_loose(int32_t len);
wire_cst_list_String *wire_korvane_cst_new_list_String(int32_t len);
wire_cst_list_ffi_tunnel *wire_korvane_cst_new_list_ffi_tunnel(int32_t len);
wire_cst_list_db_table_info *wire_korvane_cst_new_list_db_table_info(int32_t len);
wire_cst_list_db_column_info *wire_korvane_cst_new_list_db_column_info(int32_t len);
wire_cst_list_ffi_agent_key *wire_korvane_cst_new_list_ffi_agent_key(int32_t len);
wire_cst_list_ffi_discovered_key *wire_korvane_cst_new_list_ffi_discovered_key(int32_t len);
wire_cst_list_ffi_file_entry *wire_korvane_cst_new_list_ffi_file_entry(int32_t len);
wire_cst_list_ffi_serial_port_info *wire_korvane_cst_new_list_ffi_serial_port_info(int32_t len);

/* ------------------------------------------------------------------------ */
/* Companions of the generated layer. */

/* Identifies the exact set of exports and signatures of this build. */
int32_t wire_korvane_api_hash(void);

/* Callback output delivery; no api function waits on a GUI callback, so the
 * buffer (from the byte-list allocator) is released and nothing happens. */
void wire_korvane_deliver_output(int32_t call_id, uint8_t *ptr, int32_t capacity, int32_t len);

/* Byte-stream dispatchers: no call is routed through them. The primary one
 * releases the buffer and answers the port with a panic reply; the sync
 * one releases the buffer. */
void wire_korvane_dispatch_primary(int32_t func_id, DartPort port, uint8_t *ptr, int32_t capacity, int32_t len);
void wire_korvane_dispatch_sync(int32_t func_id, uint8_t *ptr, int32_t capacity, int32_t len);

/* ------------------------------------------------------------------------ */
/* Api exports, by family. "pool" runs on the worker pool, "async" on the
 * async runtime. Results are given as the reply's payload, in the kinds of
 * "Results" at the top: "text" a kString, "bytes" a kExternalTypedData,
 * "bool" a kBool, "int32"/"int64" those kinds, a record name the kArray of
 * "Result records", "list of X" a kArray of them, "null" kNull. */

/* Start-up, version and record defaults (pool). */
void wire_korvane_api_init_korvane(DartPort port);                /* null */
void wire_korvane_api_get_version(DartPort port);                 /* "0.1.0" */
void wire_korvane_api_ffi_serial_config_default(DartPort port);   /* FfiSerialConfig */
void wire_korvane_api_ffi_telnet_config_default(DartPort port);   /* FfiTelnetConfig */
void wire_korvane_api_ffi_system_stats_default(DartPort port);    /* FfiSystemStats */

/* SSH sessions, shells and commands (async). */
/* host record -> session id text */
void wire_korvane_api_create_session(DartPort port, wire_cst_ffi_ssh_host *host);
/* session id, password, private key, passphrase (optional texts), jump (optional) -> null, or error text */
void wire_korvane_api_connect_session(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                      wire_cst_list_prim_u_8_strict *password,
                                      wire_cst_list_prim_u_8_strict *private_key,
                                      wire_cst_list_prim_u_8_strict *passphrase, wire_cst_ffi_jump_config *jump);
/* session id, preferred key line (optional) -> offered-key label text, or error text */
void wire_korvane_api_connect_session_via_agent(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                                wire_cst_list_prim_u_8_strict *preferred_key);
void wire_korvane_api_disconnect_session(DartPort port, wire_cst_list_prim_u_8_strict *session_id); /* null */
void wire_korvane_api_is_session_connected(DartPort port, wire_cst_list_prim_u_8_strict *session_id); /* bool */
void wire_korvane_api_cleanup_dead_sessions(DartPort port); /* list of removed session ids */
/* session id, columns, rows -> null, or error text */
void wire_korvane_api_open_shell(DartPort port, wire_cst_list_prim_u_8_strict *session_id, int32_t cols, int32_t rows);
void wire_korvane_api_resize_terminal(DartPort port, wire_cst_list_prim_u_8_strict *session_id, int32_t cols,
                                      int32_t rows);
/* session id, keystrokes -> null, or error text */
void wire_korvane_api_write_to_terminal(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                        wire_cst_list_prim_u_8_loose *data);
/* session id -> buffered output bytes, or error text */
void wire_korvane_api_read_terminal_output(DartPort port, wire_cst_list_prim_u_8_strict *session_id);
/* session id, stream port (decimal text) -> null, or error text; the stream carries output byte lists */
void wire_korvane_api_terminal_output_stream(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                             wire_cst_list_prim_u_8_strict *sink);
/* session id -> null while the shell runs, else its exit status (int64), or -1 */
void wire_korvane_api_terminal_shell_exit(DartPort port, wire_cst_list_prim_u_8_strict *session_id);
/* session id, command -> the command's standard output as text (NUL bytes and bytes that
 * are not UTF-8 shown as U+FFFD), or error text */
void wire_korvane_api_exec_command(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                   wire_cst_list_prim_u_8_strict *command);

/* Remote statistics. */
/* async; session id -> FfiSystemStats (see "Result records"), or error text */
void wire_korvane_api_get_session_stats(DartPort port, wire_cst_list_prim_u_8_strict *session_id);
/* pool; -> the generic statistics script (text) */
void wire_korvane_api_get_stats_command(DartPort port);
/* pool; the generic script's output -> FfiSystemStats */
void wire_korvane_api_parse_stats_output(DartPort port, wire_cst_list_prim_u_8_strict *output);
/* pool; bytes -> display text ("1.5 KB") */
void wire_korvane_api_format_bytes(DartPort port, uint64_t bytes);
/* pool; bytes per second -> display text ("2.0 KB/s") */
void wire_korvane_api_format_rate(DartPort port, uint64_t bytes_per_second);
/* pool; seconds -> display text ("1d 2h 3m") */
void wire_korvane_api_format_uptime(DartPort port, uint64_t seconds);

/* SFTP (async), on a session after sftp_open. Errors are texts ("Session not
 * found", "SFTP error: ..."). */
void wire_korvane_api_sftp_open(DartPort port, wire_cst_list_prim_u_8_strict *session_id); /* null */
/* session id, directory path -> list of FfiFileEntry, directories first */
void wire_korvane_api_sftp_list_dir(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                    wire_cst_list_prim_u_8_strict *path);
void wire_korvane_api_sftp_pwd(DartPort port, wire_cst_list_prim_u_8_strict *session_id); /* text */
/* session id, path -> the file's bytes (at most 128 MiB) */
void wire_korvane_api_sftp_read_file(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                     wire_cst_list_prim_u_8_strict *path);
/* session id, path, offset, length (at most 64 MiB) -> the bytes, fewer at the end of the file */
void wire_korvane_api_sftp_read_range(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                      wire_cst_list_prim_u_8_strict *path, uint64_t offset, uint64_t length);
/* session id, path, content -> null */
void wire_korvane_api_sftp_write_file(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                      wire_cst_list_prim_u_8_strict *path, wire_cst_list_prim_u_8_loose *data);
void wire_korvane_api_sftp_mkdir(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                 wire_cst_list_prim_u_8_strict *path); /* null */
void wire_korvane_api_sftp_rename(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                  wire_cst_list_prim_u_8_strict *old_path,
                                  wire_cst_list_prim_u_8_strict *new_path); /* null */
void wire_korvane_api_sftp_remove_dir(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                      wire_cst_list_prim_u_8_strict *path); /* null */
void wire_korvane_api_sftp_remove_file(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                       wire_cst_list_prim_u_8_strict *path); /* null */

/* Port forwards (async). Tunnel records: id, kind ("local", "remote", "dynamic"), listen address, target. */
/* session id, local host, local port, remote host, remote port -> tunnel record, or error text */
void wire_korvane_api_start_local_forward(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                          wire_cst_list_prim_u_8_strict *local_host, uint16_t local_port,
                                          wire_cst_list_prim_u_8_strict *remote_host, uint16_t remote_port);
/* session id, remote host, remote port, local host, local port -> tunnel record, or error text */
void wire_korvane_api_start_remote_forward(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                           wire_cst_list_prim_u_8_strict *remote_host, uint16_t remote_port,
                                           wire_cst_list_prim_u_8_strict *local_host, uint16_t local_port);
/* session id, local host, local port -> tunnel record (empty target), or error text */
void wire_korvane_api_start_dynamic_forward(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                            wire_cst_list_prim_u_8_strict *local_host, uint16_t local_port);
void wire_korvane_api_stop_forward(DartPort port, wire_cst_list_prim_u_8_strict *forward_id); /* null */
/* optional session id -> list of tunnel records */
void wire_korvane_api_list_forwards(DartPort port, wire_cst_list_prim_u_8_strict *session_id);
/* session id, remote host, remote port -> listen address on 127.0.0.1 (not listed), or error text */
void wire_korvane_api_ssh_open_local_forward(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                             wire_cst_list_prim_u_8_strict *remote_host, uint16_t remote_port);
void wire_korvane_api_ssh_close_local_forward(DartPort port, wire_cst_list_prim_u_8_strict *listen_addr); /* null */


/* Telnet. */
void wire_korvane_api_telnet_connect(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                     wire_cst_ffi_telnet_config *config);          /* null; async */
void wire_korvane_api_telnet_write(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                   wire_cst_list_prim_u_8_strict *data);           /* null; async */
void wire_korvane_api_telnet_resize(DartPort port, wire_cst_list_prim_u_8_strict *session_id, uint16_t cols,
                                    uint16_t rows);                                /* null; async */
void wire_korvane_api_telnet_read_output(DartPort port, wire_cst_list_prim_u_8_strict *session_id); /* bytes; pool */
void wire_korvane_api_telnet_disconnect(DartPort port, wire_cst_list_prim_u_8_strict *session_id);  /* null; pool */
void wire_korvane_api_telnet_is_connected(DartPort port, wire_cst_list_prim_u_8_strict *session_id); /* bool; pool */


/* Serial ports (pool). A port's output is polled with serial_read. */
void wire_korvane_api_serial_connect(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                     wire_cst_ffi_serial_config *config);             /* null */
void wire_korvane_api_serial_write(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                   wire_cst_list_prim_u_8_loose *data);               /* null */
void wire_korvane_api_serial_read(DartPort port, wire_cst_list_prim_u_8_strict *session_id); /* bytes */
void wire_korvane_api_serial_disconnect(DartPort port, wire_cst_list_prim_u_8_strict *session_id); /* null */
void wire_korvane_api_serial_is_connected(DartPort port, wire_cst_list_prim_u_8_strict *session_id); /* bool */
void wire_korvane_api_serial_list_ports(DartPort port);                      /* [FfiSerialPortInfo] */

/* Local terminal (async). Output arrives on the stream that
 * local_terminal_output_stream attaches. */
void wire_korvane_api_local_terminal_open(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                          wire_cst_list_prim_u_8_strict *command,           /* optional */
                                          wire_cst_list_prim_u_8_strict *working_directory, /* optional */
                                          int32_t cols, int32_t rows);                      /* null */
void wire_korvane_api_local_terminal_output_stream(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                                   wire_cst_list_prim_u_8_strict *sink); /* null */
void wire_korvane_api_local_terminal_write(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                           wire_cst_list_prim_u_8_loose *data);         /* null */
void wire_korvane_api_local_terminal_resize(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                            int32_t cols, int32_t rows);                /* null */
void wire_korvane_api_local_terminal_close(DartPort port, wire_cst_list_prim_u_8_strict *session_id); /* null */

/* Key cache and built-in agent. The key cache calls are async. */
void wire_korvane_api_agent_add_key(DartPort port, wire_cst_list_prim_u_8_strict *id,
                                    wire_cst_list_prim_u_8_strict *name,
                                    wire_cst_list_prim_u_8_strict *private_key,
                                    wire_cst_list_prim_u_8_strict *file_path); /* FfiAgentKey (file_path optional) */
void wire_korvane_api_agent_get_key(DartPort port, wire_cst_list_prim_u_8_strict *id); /* FfiAgentKey or null */
void wire_korvane_api_agent_get_keys(DartPort port);                                  /* [FfiAgentKey] */
void wire_korvane_api_agent_remove_key(DartPort port, wire_cst_list_prim_u_8_strict *id); /* null */
void wire_korvane_api_agent_unlock_key(DartPort port, wire_cst_list_prim_u_8_strict *id,
                                       wire_cst_list_prim_u_8_strict *private_key,
                                       wire_cst_list_prim_u_8_strict *passphrase); /* null or error (passphrase optional) */
void wire_korvane_api_agent_lock_key(DartPort port, wire_cst_list_prim_u_8_strict *id); /* null */
void wire_korvane_api_agent_lock_all(DartPort port);                                  /* null */
void wire_korvane_api_agent_clear(DartPort port);                                     /* null */
void wire_korvane_api_agent_expire_keys(DartPort port);                               /* int32 count */
void wire_korvane_api_agent_is_key_unlocked(DartPort port, wire_cst_list_prim_u_8_strict *id); /* bool */
void wire_korvane_api_agent_get_unlocked_key(DartPort port, wire_cst_list_prim_u_8_strict *id); /* text or null */
void wire_korvane_api_agent_get_unlocked_key_passphrase(DartPort port,
                                                        wire_cst_list_prim_u_8_strict *id); /* text or null */
void wire_korvane_api_agent_set_cache_timeout(DartPort port, int64_t seconds);        /* null */
void wire_korvane_api_agent_get_cache_timeout(DartPort port);                         /* int64 seconds */
/* null or error: the built-in agent serves exactly these unlocked keys (async) */
void wire_korvane_api_start_key_agent(DartPort port, wire_cst_list_String *key_ids);
void wire_korvane_api_is_key_agent_running(DartPort port); /* bool (pool) */
void wire_korvane_api_key_agent_endpoint(DartPort port); /* socket path text (pool) */
/* bool: whether a passphrase protects the key text (pool) */
void wire_korvane_api_agent_is_key_encrypted(DartPort port, wire_cst_list_prim_u_8_strict *private_key);
/* list of FfiDiscoveredKey [path, name, key_type, is_encrypted, public_key?,
 * fingerprint?] for the private-key files in ~/.ssh, or error text (pool).
 * Only regular files of at most 1 MiB are read. */
void wire_korvane_api_agent_scan_ssh_directory(DartPort port);


/* Secret store (async). */
void wire_korvane_api_keystore_get_secret(DartPort port, wire_cst_list_prim_u_8_strict *service,
                                          wire_cst_list_prim_u_8_strict *account); /* text or null */
void wire_korvane_api_keystore_set_secret(DartPort port, wire_cst_list_prim_u_8_strict *service,
                                          wire_cst_list_prim_u_8_strict *account,
                                          wire_cst_list_prim_u_8_strict *secret); /* null */
void wire_korvane_api_keystore_delete_secret(DartPort port, wire_cst_list_prim_u_8_strict *service,
                                             wire_cst_list_prim_u_8_strict *account); /* null */
void wire_korvane_api_keystore_probe(DartPort port);                               /* bool */

/* Recording pictures of a remote desktop (pool). RGBA pixels, width, height,
 * recording job id, recording public key (base64 X25519), digest of the last
 * stored picture -> FfiDesktopRecordPicture [archive, width, height, digest]
 * (the JPEG at most 1280 pixels a side, sealed as a backup archive), or null
 * when the picture is unchanged, or error text */
void wire_korvane_api_remote_desktop_record_picture(DartPort port, wire_cst_list_prim_u_8_loose *pixels,
                                                    uint16_t width, uint16_t height,
                                                    wire_cst_list_prim_u_8_strict *job_id,
                                                    wire_cst_list_prim_u_8_strict *recording_key,
                                                    wire_cst_list_prim_u_8_strict *previous_digest);

/* Remote desktops (RDP, VNC). Error texts begin with a class word:
 * "[unreachable]", "[auth]", "[auth-mac]", "[password-required]",
 * "[user-required]", "[cert-changed]", "[protocol]" or "[gateway]".
 * RDP runs in the library's RDP module, libkorvane_rdp.so, which the first
 * RDP connect loads from the directory the library itself was loaded from
 * (never from the search path); it links FreeRDP 2. Ship it beside the
 * library: without it, or without FreeRDP, an RDP connect answers a
 * "[protocol]" text that names the file, and everything else works. */
/* async; config -> session id text, or error text (within 40 s). An RDP
 * server's certificate is pinned by its SHA-256 fingerprint (64 hex digits,
 * ":" and case ignored): without trusted_fingerprint, or with another one,
 * the connect answers "[cert-changed] {fingerprint}" before any sign-in;
 * connect again with that fingerprint once the user has accepted it. */
void wire_korvane_api_remote_desktop_connect(DartPort port, wire_cst_ffi_remote_desktop_config *config);
/* async; session id, stream port (decimal text) -> null, or error text. The
 * stream carries FfiDesktopFrame [kind, x, y, width, height, pixels, text]:
 * kind 0 desktop size, 1 picture rectangle (RGBA rows), 2 remote clipboard
 * text, 3 session closed (text: the reason). */
void wire_korvane_api_remote_desktop_frames(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                            wire_cst_list_prim_u_8_strict *sink);
/* pool; session id -> FfiRemoteDesktopStatus [protocol, state ("connecting",
 * "connected", "closed"), message, width, height, fingerprint, via_gateway],
 * or error text */
void wire_korvane_api_remote_desktop_status(DartPort port, wire_cst_list_prim_u_8_strict *session_id);
/* pool; session id -> null (an unknown id too) */
void wire_korvane_api_remote_desktop_disconnect(DartPort port, wire_cst_list_prim_u_8_strict *session_id);
/* pool; session id, USB HID usage (bare, or page 7 in the high 16 bits),
 * typed character (Unicode scalar, 0 for none), pressed -> null, or error text */
void wire_korvane_api_remote_desktop_key(DartPort port, wire_cst_list_prim_u_8_strict *session_id, uint32_t code,
                                         uint32_t ch, bool down);
/* pool; session id, x, y, buttons (bit 0 left, 1 right, 2 middle, 3 back,
 * 4 forward), horizontal and vertical wheel steps (signed 16-bit values in
 * unsigned form; positive is right and down) -> null, or error text */
void wire_korvane_api_remote_desktop_pointer(DartPort port, wire_cst_list_prim_u_8_strict *session_id, uint16_t x,
                                             uint16_t y, uint8_t buttons, uint16_t wheel_x, uint16_t wheel_y);
/* pool; session id, width, height -> null, or error text */
void wire_korvane_api_remote_desktop_resize(DartPort port, wire_cst_list_prim_u_8_strict *session_id, uint16_t width,
                                            uint16_t height);
/* pool; session id -> null, or error text */
void wire_korvane_api_remote_desktop_ctrl_alt_del(DartPort port, wire_cst_list_prim_u_8_strict *session_id);
/* pool; session id -> last clipboard text from the remote side, or null; or error text */
void wire_korvane_api_remote_desktop_clipboard_get(DartPort port, wire_cst_list_prim_u_8_strict *session_id);
/* pool; session id, text -> null, or error text */
void wire_korvane_api_remote_desktop_clipboard_set(DartPort port, wire_cst_list_prim_u_8_strict *session_id,
                                                   wire_cst_list_prim_u_8_strict *text);

/* Cryptography and keys. */
void wire_korvane_api_generate_random_password(DartPort port, uint32_t length); /* text, or error text over 4096 (pool) */
/* pool; salt (optional base64) -> base64 salt, or error text */
void wire_korvane_api_derive_master_key(DartPort port, wire_cst_list_prim_u_8_strict *password,
                                        wire_cst_list_prim_u_8_strict *salt);
/* pool; -> base64 of a random 32-byte data key */
void wire_korvane_api_generate_dek(DartPort port);
/* pool; password, salt (base64), data -> sealed bytes, or error text */
void wire_korvane_api_encrypt_data(DartPort port, wire_cst_list_prim_u_8_strict *password,
                                   wire_cst_list_prim_u_8_strict *salt, wire_cst_list_prim_u_8_loose *data);
/* pool; password, salt (base64), sealed data -> plaintext bytes, or error text */
void wire_korvane_api_decrypt_data(DartPort port, wire_cst_list_prim_u_8_strict *password,
                                   wire_cst_list_prim_u_8_strict *salt, wire_cst_list_prim_u_8_loose *data);
/* pool; key (base64 of 32 bytes), data -> sealed bytes, or error text */
void wire_korvane_api_encrypt_with_key(DartPort port, wire_cst_list_prim_u_8_strict *key,
                                       wire_cst_list_prim_u_8_loose *data);
/* pool; key (base64 of 32 bytes), sealed data -> plaintext bytes, or error text */
void wire_korvane_api_decrypt_with_key(DartPort port, wire_cst_list_prim_u_8_strict *key,
                                       wire_cst_list_prim_u_8_loose *data);
/* pool; password -> "600000$salt$hash" */
void wire_korvane_api_hash_password(DartPort port, wire_cst_list_prim_u_8_strict *password);
/* pool; password, stored hash -> bool */
void wire_korvane_api_verify_password(DartPort port, wire_cst_list_prim_u_8_strict *password,
                                      wire_cst_list_prim_u_8_strict *stored_hash);
/* FfiKeyPair [key_type, private_key, public_key, fingerprint], or error text
 * (pool). key_type 0 Ed25519, 1 RSA 2048, 2 RSA 4096; a non-empty
 * passphrase protects the OpenSSH private key (bcrypt-pbkdf, aes256-ctr). */
void wire_korvane_api_generate_keypair(DartPort port, wire_cst_list_prim_u_8_strict *comment, int32_t key_type,
                                       wire_cst_list_prim_u_8_strict *passphrase);
/* FfiGeneratedSshKey [id, name, key_type, public_key, fingerprint, created_at,
 * sealed_private_key], or error text (pool). sealed_private_key is the base64
 * of the new private key's OpenSSH text sealed (12-byte nonce, AES-256-GCM
 * ciphertext, 16-byte tag) under the key derive_master_key derives from
 * password and salt: the only copy of the private half; decrypt it with
 * decrypt_data(password, salt, ...). */
void wire_korvane_api_generate_ssh_key(DartPort port, wire_cst_list_prim_u_8_strict *name, int32_t key_type,
                                       wire_cst_list_prim_u_8_strict *password, wire_cst_list_prim_u_8_strict *salt);
/* FfiKeyPair of a private key (OpenSSH or PEM), or error text (pool). */
void wire_korvane_api_inspect_private_key(DartPort port, wire_cst_list_prim_u_8_strict *private_key,
                                          wire_cst_list_prim_u_8_strict *passphrase);
/* public key line, or null when the key cannot be read (pool) */
void wire_korvane_api_public_key_from_pem(DartPort port, wire_cst_list_prim_u_8_strict *private_key,
                                          wire_cst_list_prim_u_8_strict *passphrase);
/* bool: the Ed25519 signature (base64) of message under public_key (base64) (pool) */
void wire_korvane_api_ed25519_verify(DartPort port, wire_cst_list_prim_u_8_strict *public_key,
                                     wire_cst_list_prim_u_8_loose *message, wire_cst_list_prim_u_8_strict *signature);


/* Backup archives. */
/* pool; -> FfiBackupKeyPair [public_key, private_key], or error text */
void wire_korvane_api_backup_generate_keypair(DartPort port);
/* pool; archive path, private key (base64), output path -> bytes written (int64), or error text */
void wire_korvane_api_backup_decrypt_archive(DartPort port, wire_cst_list_prim_u_8_strict *archive_path,
                                             wire_cst_list_prim_u_8_strict *private_key,
                                             wire_cst_list_prim_u_8_strict *output_path);


/* Session recordings (keys are 32 raw bytes). */
/* pool; -> 16-byte header, or error text */
void wire_korvane_api_recording_new_header(DartPort port);
/* pool; key, header, frame index, final, plaintext -> one sealed frame, or error text */
void wire_korvane_api_recording_seal_frame(DartPort port, wire_cst_list_prim_u_8_loose *key,
                                           wire_cst_list_prim_u_8_loose *header, uint32_t index, bool final_,
                                           wire_cst_list_prim_u_8_loose *plaintext);
/* pool; key, data -> whole recording, or error text */
void wire_korvane_api_recording_encrypt_bytes(DartPort port, wire_cst_list_prim_u_8_loose *key,
                                              wire_cst_list_prim_u_8_loose *data);
/* pool; key, input path, output path -> null, or error text */
void wire_korvane_api_recording_encrypt_file(DartPort port, wire_cst_list_prim_u_8_loose *key,
                                             wire_cst_list_prim_u_8_strict *input_path,
                                             wire_cst_list_prim_u_8_strict *output_path);
/* pool; key, recording, allow incomplete -> FfiDecryptedRecording [data, complete], or error text */
void wire_korvane_api_recording_decrypt_bytes(DartPort port, wire_cst_list_prim_u_8_loose *key,
                                              wire_cst_list_prim_u_8_loose *data, bool allow_incomplete);
/* pool; key, path, allow incomplete -> FfiDecryptedRecording, or error text */
void wire_korvane_api_recording_decrypt_path(DartPort port, wire_cst_list_prim_u_8_loose *key,
                                             wire_cst_list_prim_u_8_strict *path, bool allow_incomplete);
/* pool; key, input path, output path, allow incomplete -> complete (bool), or error text */
void wire_korvane_api_recording_decrypt_file(DartPort port, wire_cst_list_prim_u_8_loose *key,
                                             wire_cst_list_prim_u_8_strict *input_path,
                                             wire_cst_list_prim_u_8_strict *output_path, bool allow_incomplete);


/* Databases (async). Engine names (any other: "unsupported database engine: {engine}"):
 *   "postgres" PostgreSQL, "mysql" MySQL and MariaDB, "sqlite" SQLite (database: the path of an
 *   existing file; host, port, user, password and TLS mode unused), "mssql" SQL Server, "redis",
 *   "mongodb", "cassandra", "clickhouse", "influxdb", "neo4j", "elasticsearch", "rabbitmq"
 *   (its management API), "d1" Cloudflare D1 (host: the account id, database: the database id,
 *   password: an API token; always HTTPS, TLS mode unused).
 * TLS mode (any other: "unknown TLS mode: {mode}"):
 *   "disable"                     no TLS (SQL Server refuses a server that requires it)
 *   "", "allow", "prefer"         TLS when the server offers it for PostgreSQL and MySQL;
 *                                 required for SQL Server; none for the other engines
 *   "require"                     TLS required; the server's certificate is not checked, except
 *                                 by Redis, MongoDB and ClickHouse, which always check it
 *   "verify-ca", "verify-full"    TLS required, the certificate checked against the system's
 *                                 authorities (or the file SSL_CERT_FILE names) and the host name */
/* id, engine, host, port, database, user, password, TLS mode -> null, or error text */
void wire_korvane_api_db_open(DartPort port, wire_cst_list_prim_u_8_strict *id, wire_cst_list_prim_u_8_strict *engine,
                              wire_cst_list_prim_u_8_strict *host, uint16_t db_port,
                              wire_cst_list_prim_u_8_strict *database, wire_cst_list_prim_u_8_strict *user,
                              wire_cst_list_prim_u_8_strict *password, wire_cst_list_prim_u_8_strict *ssl_mode);
/* id -> null (an unknown id too) */
void wire_korvane_api_db_close(DartPort port, wire_cst_list_prim_u_8_strict *id);
/* id, query, max rows, database ("" for the connection's own) ->
 * DbQueryResult [columns, column_types, rows_json, rows_affected, elapsed_ms, truncated], or error text */
void wire_korvane_api_db_query(DartPort port, wire_cst_list_prim_u_8_strict *id, wire_cst_list_prim_u_8_strict *query,
                               int32_t max_rows, wire_cst_list_prim_u_8_strict *database);
/* as db_query; refuses statements that may change anything */
void wire_korvane_api_db_query_read_only(DartPort port, wire_cst_list_prim_u_8_strict *id,
                                         wire_cst_list_prim_u_8_strict *query, int32_t max_rows,
                                         wire_cst_list_prim_u_8_strict *database);
/* id -> the names of the databases the connection can show, or error text */
void wire_korvane_api_db_databases(DartPort port, wire_cst_list_prim_u_8_strict *id);
/* id, database ("" for the connection's own) -> list of DbTableInfo [schema, name, is_view, row_count (-1 unknown)],
 * or error text */
void wire_korvane_api_db_tables(DartPort port, wire_cst_list_prim_u_8_strict *id,
                                wire_cst_list_prim_u_8_strict *database);
/* id, database, schema ("" for the engine's default), table ->
 * list of DbColumnInfo [name, data_type, nullable, primary_key, default_value (or null)], or error text */
void wire_korvane_api_db_columns(DartPort port, wire_cst_list_prim_u_8_strict *id,
                                 wire_cst_list_prim_u_8_strict *database, wire_cst_list_prim_u_8_strict *schema,
                                 wire_cst_list_prim_u_8_strict *table);
/* as db_columns -> {"columns":[...],"indexes":[...],"foreign_keys":[...],"grants":[...]} as compact JSON text,
 * or error text */
void wire_korvane_api_db_table_overview(DartPort port, wire_cst_list_prim_u_8_strict *id,
                                        wire_cst_list_prim_u_8_strict *database,
                                        wire_cst_list_prim_u_8_strict *schema, wire_cst_list_prim_u_8_strict *table);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif /* KORVANE_CORE_H */
