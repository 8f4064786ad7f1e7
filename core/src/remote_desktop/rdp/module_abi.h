/*
 * The boundary between the library and its RDP module (libkorvane_rdp.so),
 * the one file that links the RDP stack (FreeRDP, WinPR) and, through it,
 * its codec chain. The library loads the module on the first RDP connect, so
 * that a process which never opens an RDP session maps none of it. Plain C,
 * so that nothing of either side's C++ (types, allocators, process-wide
 * state) crosses: the module runs a session's thread and the stack; the
 * library keeps everything else (the session's shared state, the relay, the
 * input translation, the connection rules, the log).
 *
 * Texts are NUL-terminated UTF-8. A text a callback returns stays valid until
 * the next callback for the same session; the caller copies what it keeps.
 */
#ifndef KORVANE_RDP_MODULE_ABI_H
#define KORVANE_RDP_MODULE_ABI_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever anything below changes; the library refuses another. */
#define KORVANE_RDP_MODULE_VERSION 1u
#define KORVANE_RDP_MODULE_FILE "libkorvane_rdp.so"
#define KORVANE_RDP_MODULE_ENTRY "korvane_rdp_module_open"

/* The library's log. Levels: 0 trace, 1 debug, 2 info, 3 warn, 4 error. */
typedef struct korvane_rdp_log {
  bool (*enabled)(int level, const char *target);
  void (*write)(int level, const char *target, const char *text);
} korvane_rdp_log;

/* What a session connects with, worked out by the library; the module
 * copies what it keeps before start() returns. */
typedef struct korvane_rdp_config {
  const char *relay_path;     /* the socket the stack connects to */
  const char *server_name;    /* the sign-in's name of the server, once its certificate is trusted */
  const char *username;
  const char *domain;         /* NULL: no domain is sent */
  const char *password;
  const char *client_address; /* the local address of the session's stream */
  uint16_t width;             /* the desktop size asked for */
  uint16_t height;
} korvane_rdp_config;

typedef enum korvane_rdp_command_kind {
  KORVANE_RDP_MOVE = 0,      /* x, y */
  KORVANE_RDP_BUTTON = 1,    /* button (0 left, 1 right, 2 middle, 3 back, 4 forward), down */
  KORVANE_RDP_WHEEL = 2,     /* horizontal, units (nine bits of two's complement) */
  KORVANE_RDP_KEY = 3,       /* scancode, extended, down */
  KORVANE_RDP_UNICODE = 4,   /* ch, down */
  KORVANE_RDP_CLIPBOARD = 5, /* data, length: the local clipboard's UTF-16LE text, terminator included */
  KORVANE_RDP_RESIZE = 6,    /* x, y: the new desktop size to ask for */
  KORVANE_RDP_REPAINT = 7,   /* show the whole picture */
  KORVANE_RDP_CLOSE = 8,     /* let go of the session (every key and button was released before) */
} korvane_rdp_command_kind;

/* One step for the session loop, in the order the GUI asked for them. */
typedef struct korvane_rdp_command {
  korvane_rdp_command_kind kind;
  uint16_t x;
  uint16_t y;
  uint8_t button;
  uint8_t scancode;
  bool extended;
  bool horizontal;
  bool down;
  int16_t units;
  uint32_t ch;
  const uint8_t *data; /* valid until the next call of next_command */
  size_t length;
} korvane_rdp_command;

typedef struct korvane_rdp_rect {
  uint16_t x;
  uint16_t y;
  uint16_t width;
  uint16_t height;
} korvane_rdp_rect;

typedef struct korvane_rdp_session korvane_rdp_session;

/* The library's side of one session. Every callback but clipboard_received
 * comes from the session's thread; `user` is what start() was given. */
typedef struct korvane_rdp_host {
  /* The server's certificate as PEM: NULL when it is the trusted one, else
   * the refusal (a text with its class word). */
  const char *(*check_certificate)(void *user, const char *pem, size_t length);
  /* A desktop size the server announces: NULL when usable, else the
   * "[protocol]" text. */
  const char *(*check_size)(void *user, uint32_t width, uint32_t height);
  /* The connect succeeded; `session` is what wake() takes from now until
   * ended(). False when nobody waits for the connect any more: the module
   * then lets go of the session without a word. */
  bool (*connected)(void *user, korvane_rdp_session *session, uint16_t width, uint16_t height);
  /* The connect failed: `error` is the text with its class word, or NULL
   * with the stack's error code, its text and the last problem the stack
   * logged on this connect (possibly empty). */
  void (*failed)(void *user, const char *error, uint32_t code, const char *code_text, const char *logged);
  /* The next step for the loop: false when there is none now. */
  bool (*next_command)(void *user, korvane_rdp_command *command);
  /* Rectangles the stack drew into the picture since the last call. */
  void (*painted)(void *user, const korvane_rdp_rect *rects, size_t count);
  /* The picture (4 bytes a pixel, blue first, rows without padding): what
   * changed (whole false, on every tick of the loop) or all of it. */
  void (*show)(void *user, const uint8_t *picture, size_t size, uint16_t width, uint16_t height, bool whole);
  /* The server changed the desktop's size; the picture has that size now. */
  void (*resized)(void *user, uint16_t width, uint16_t height);
  /* Text the server's clipboard holds, as UTF-16LE; from any thread. */
  void (*clipboard_received)(void *user, const uint8_t *text, size_t length);
  /* A connected session ended: why, empty when the library asked for it. */
  void (*ended)(void *user, const char *reason);
  /* The last call for the session: the stack has let go of the relay's
   * socket and of everything else. */
  void (*release)(void *user);
} korvane_rdp_host;

typedef struct korvane_rdp_module {
  /* Starts a session's thread, which connects and then calls back. False
   * (with `error` filled and no callback made) when it cannot start. */
  bool (*start)(const korvane_rdp_config *config, const korvane_rdp_host *host, void *user, char *error,
                size_t error_size);
  /* Tells a connected session's loop that a command waits; from any thread. */
  void (*wake)(korvane_rdp_session *session);
} korvane_rdp_module;

/* The module's one export. NULL when `version` is not the module's. */
typedef const korvane_rdp_module *(*korvane_rdp_module_open_fn)(uint32_t version, const korvane_rdp_log *log);

#ifdef __cplusplus
}
#endif

#endif
