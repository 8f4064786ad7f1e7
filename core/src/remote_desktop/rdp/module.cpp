// The RDP module: a session's thread ("rdp-session") connects through the
// RDP stack, answers the library once, then runs the active session (screen
// updates into the stack's picture, shown to the library every 16 ms, the
// library's commands, the clipboard and display-control channels) until it
// ends. It knows the library only through module_abi.h; the writer of lines
// to standard error (util/standard_streams) is compiled in.
#include <pthread.h>

#include <freerdp/addin.h>
#include <freerdp/cache/pointer.h>
#include <freerdp/client/channels.h>
#include <freerdp/client/cliprdr.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/client/disp.h>
#include <freerdp/event.h>
#include <freerdp/freerdp.h>
#include <freerdp/gdi/gdi.h>
#include <freerdp/graphics.h>
#include <freerdp/input.h>
#include <freerdp/scancode.h>
#include <freerdp/settings.h>
#include <openssl/ssl.h>
#include <winpr/synch.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "remote_desktop/rdp/module_abi.h"
#include "remote_desktop/rdp/stack_log.h"
#include "util/big_blocks.h"
#include "util/heap.h"
#include "util/standard_streams.h"

namespace korvane::remote_desktop::rdp {

using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "korvane_core::remote_desktop::rdp";
constexpr auto kTick = 16ms;
constexpr uint32_t kUnicodeText = 13;  // CF_UNICODETEXT
constexpr const char* kServerClosed = "the RDP server closed the connection";
constexpr const char* kConnectionLost =
    "[protocol] the connection to the remote computer was lost \u2014 it may be restarting, or the network "
    "dropped. Reconnect when it is back.";
constexpr const char* kRedirected =
    "[protocol] the server redirects to another session host (a connection broker), which is not supported; "
    "connect to that host directly";

const korvane_rdp_log* library_log = nullptr;

void warn(const std::string& text) {
  if (library_log->enabled(3, kTarget)) library_log->write(3, kTarget, text.c_str());
}

using Bytes = std::vector<uint8_t>;

// The desktop's picture is a block of util/big_blocks rather than one the
// stack takes from malloc: 8 MiB at 1920x1080, freed as the session ends, it
// would stay in the session thread's heap. The stack frees it by its address
// alone, so its size goes in front of it.
constexpr size_t kPictureHeader = 64;
constexpr const char* kNoPictureMemory = "not enough memory for the remote desktop's picture";

// Null when there is no memory for it.
BYTE* take_picture(uint32_t width, uint32_t height) {
  const size_t size = size_t{width} * height * 4 + kPictureHeader;
  uint8_t* block = nullptr;
  try {
    block = static_cast<uint8_t*>(big_blocks::take(size, true));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  std::memcpy(block, &size, sizeof size);
  return block + kPictureHeader;
}

void give_back_picture(void* picture) {
  if (picture == nullptr) return;
  uint8_t* block = static_cast<uint8_t*>(picture) - kPictureHeader;
  size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  big_blocks::give_back(block, size);
}

// What the clipboard channel's callbacks ask the session loop to send.
struct AnnounceFormats {
  bool text = false;  // format 13, or an empty list
};
struct AcceptFormatList {};
struct RequestText {};
struct SendData {
  std::optional<Bytes> data;  // none: an error response
};
using ClipboardRequest = std::variant<AnnounceFormats, AcceptFormatList, RequestText, SendData>;

class Session;

// The stack's context with our session behind it.
struct Context {
  rdpContext base;
  Session* session;
};

Session& session_of(rdpContext* context) { return *reinterpret_cast<Context*>(context)->session; }

// The session threads, for the process's exit. The stack's own clean-up at
// exit (its log's, first of all) pulls the ground from under a thread still
// in the stack. So the exit first stops every session thread at a point
// outside the stack, where it then waits for the process to end: a thread
// about to enter the stack checks in here and parks if the process exits.
// Made once and never destroyed: threads parked at exit still use it.
class SessionThreads {
 public:
  static SessionThreads& get() {
    static SessionThreads* threads = new SessionThreads;
    return *threads;
  }

  // Exit steps run in the reverse order of their registration: OpenSSL's and
  // the stack's log's are registered first, so that this one runs before
  // them.
  void register_exit() {
    static std::once_flag once;
    std::call_once(once, [] {
      OPENSSL_init_ssl(0, nullptr);
      route_stack_log(*library_log);
      std::atexit([] { get().stop_all(); });
    });
  }
  // False when the process is exiting: the thread must not start its work.
  bool enter() {
    std::lock_guard lock(mutex_);
    if (exiting_) return false;
    ++running_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --running_;
    changed_.notify_all();
  }
  // Parks the calling thread for good when the process is exiting.
  void park_if_exiting() {
    std::unique_lock lock(mutex_);
    if (!exiting_) return;
    --running_;
    changed_.notify_all();
    for (;;) changed_.wait(lock);
  }
  void add(freerdp* instance, HANDLE wake) {
    std::lock_guard lock(mutex_);
    live_.push_back({instance, wake});
  }
  void remove(freerdp* instance) {
    std::lock_guard lock(mutex_);
    std::erase_if(live_, [&](const Live& l) { return l.instance == instance; });
  }

 private:
  struct Live {
    freerdp* instance;
    HANDLE wake;
  };
  // A connect in progress gives up within a tenth of a second once aborted;
  // a running loop wakes at once.
  void stop_all() {
    std::unique_lock lock(mutex_);
    exiting_ = true;
    for (const Live& l : live_) {
      freerdp_abort_connect(l.instance);
      SetEvent(l.wake);
    }
    changed_.wait_for(lock, std::chrono::seconds(5), [this] { return running_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
  bool exiting_ = false;
  std::vector<Live> live_;
};


class Session {
 public:
  Session(const korvane_rdp_config& config, const korvane_rdp_host& host, void* user)
      : relay_path_(config.relay_path),
        server_name_(config.server_name),
        username_(config.username),
        domain_(config.domain ? std::optional<std::string>(config.domain) : std::nullopt),
        password_(config.password),
        client_address_(config.client_address),
        width_(config.width),
        height_(config.height),
        host_(host),
        user_(user),
        wake_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

  ~Session() {
    if (instance_) {
      SessionThreads::get().remove(instance_);
      if (connected_) disconnect();
      if (instance_->context) freerdp_context_free(instance_);
      freerdp_free(instance_);
    }
    if (wake_) CloseHandle(wake_);
  }

  // The failure: a text with its class word, or the stack's error code.
  struct Failure {
    std::optional<std::string> error;
    uint32_t code = 0;
    std::string logged;
  };
  std::optional<Failure> connect();
  // Tells the library that the session is up: false when nobody waits.
  bool report_connected() {
    rdpGdi* gdi = instance_->context->gdi;
    return host_.connected(user_, reinterpret_cast<korvane_rdp_session*>(this), static_cast<uint16_t>(gdi->width),
                           static_cast<uint16_t>(gdi->height));
  }
  std::string run();
  void wake() { SetEvent(wake_); }

 private:
  // ---- stack callbacks ----
  static BOOL pre_connect(freerdp* instance);
  static BOOL post_connect(freerdp* instance);
  static void post_disconnect(freerdp* instance);
  static int verify_certificate(freerdp* instance, const BYTE* data, size_t length, const char* hostname, UINT16 port,
                                DWORD flags);
  static BOOL begin_paint(rdpContext* context);
  static BOOL end_paint(rdpContext* context);
  static BOOL desktop_resize(rdpContext* context);
  static void channel_connected(void* context, ChannelConnectedEventArgs* event);
  static void channel_disconnected(void* context, ChannelDisconnectedEventArgs* event);
  static UINT display_caps(DispClientContext* disp, UINT32, UINT32, UINT32);
  static UINT monitor_ready(CliprdrClientContext* cliprdr, const CLIPRDR_MONITOR_READY*);
  static UINT server_capabilities(CliprdrClientContext*, const CLIPRDR_CAPABILITIES*) { return CHANNEL_RC_OK; }
  static UINT server_format_list(CliprdrClientContext* cliprdr, const CLIPRDR_FORMAT_LIST* list);
  static UINT server_format_list_response(CliprdrClientContext*, const CLIPRDR_FORMAT_LIST_RESPONSE*) {
    return CHANNEL_RC_OK;
  }
  static UINT server_data_request(CliprdrClientContext* cliprdr, const CLIPRDR_FORMAT_DATA_REQUEST* request);
  static UINT server_data_response(CliprdrClientContext* cliprdr, const CLIPRDR_FORMAT_DATA_RESPONSE* response);

  bool configure(rdpSettings* settings);
  void disconnect() {
    connected_ = false;
    freerdp_disconnect(instance_);
  }
  void ask_loop(ClipboardRequest request);

  // ---- the loop ----
  void show(bool whole);
  void send(const korvane_rdp_command& command);
  void serve_clipboard();
  void clipboard(ClipboardRequest request);
  void resize(uint16_t width, uint16_t height);
  // The end reason when the command ends the session.
  std::optional<std::string> handle(const korvane_rdp_command& command);
  std::string ended();

  std::string relay_path_;
  std::string server_name_;
  std::string username_;
  std::optional<std::string> domain_;
  std::string password_;
  std::string client_address_;
  uint16_t width_;
  uint16_t height_;
  const korvane_rdp_host& host_;
  void* user_;
  HANDLE wake_;
  freerdp* instance_ = nullptr;
  bool connected_ = false;  // until the stack is disconnected

  // Set by callbacks to say why the connect or the session ends.
  std::optional<std::string> connect_error_;
  std::string end_reason_;
  int certificate_checks_ = 0;
  std::unique_ptr<char, decltype(&free)> relay_hostname_{nullptr, free};

  std::vector<korvane_rdp_rect> painted_;
  uint16_t pointer_x_ = 0;
  uint16_t pointer_y_ = 0;

  // Set when the channels come up, which for dynamic channels happens on the
  // stack's channel thread.
  std::atomic<CliprdrClientContext*> cliprdr_{nullptr};
  std::atomic<DispClientContext*> disp_{nullptr};
  std::atomic<bool> display_control_ready_{false};
  std::mutex local_mutex_;
  std::optional<Bytes> local_text_;  // UTF-16LE, terminator included
  std::mutex requests_mutex_;
  std::deque<ClipboardRequest> requests_;
};

// ---- connect ----

bool Session::configure(rdpSettings* settings) {
  bool ok = true;
  auto text = [&](size_t id, const std::string& value) { ok = ok && freerdp_settings_set_string(settings, id, value.c_str()); };
  auto flag = [&](size_t id, bool value) { ok = ok && freerdp_settings_set_bool(settings, id, value); };
  auto number = [&](size_t id, uint32_t value) { ok = ok && freerdp_settings_set_uint32(settings, id, value); };
  // The stack connects to the relay's socket. No TCP port: should the stack
  // ever try to reconnect on its own to the server's name (a redirection),
  // that connect fails instead of going around the relay and the gateway.
  text(FreeRDP_ServerHostname, relay_path_);
  number(FreeRDP_ServerPort, 0);
  number(FreeRDP_ProxyType, PROXY_TYPE_IGNORE);  // never from the environment
  flag(FreeRDP_AutoReconnectionEnabled, false);
  text(FreeRDP_Username, username_);
  text(FreeRDP_Password, password_);
  if (domain_) text(FreeRDP_Domain, *domain_);
  number(FreeRDP_DesktopWidth, width_);
  number(FreeRDP_DesktopHeight, height_);
  number(FreeRDP_ColorDepth, 32);
  text(FreeRDP_ClientHostname, "Korvane");
  text(FreeRDP_ClientDir, "C:\\Windows\\System32\\mstscax.dll");
  text(FreeRDP_ClientAddress, client_address_);
  number(FreeRDP_KeyboardType, 4);
  number(FreeRDP_KeyboardFunctionKey, 12);
  flag(FreeRDP_TlsSecurity, true);
  flag(FreeRDP_NlaSecurity, true);
  flag(FreeRDP_RdpSecurity, false);
  flag(FreeRDP_ExtSecurity, false);
  flag(FreeRDP_ExternalCertificateManagement, true);
  flag(FreeRDP_SoftwareGdi, true);
  flag(FreeRDP_RedirectClipboard, true);
  flag(FreeRDP_SupportDisplayControl, true);
  flag(FreeRDP_SupportDynamicChannels, true);
  flag(FreeRDP_DeviceRedirection, false);
  return ok;
}

BOOL Session::pre_connect(freerdp* instance) {
  rdpContext* context = instance->context;
  PubSub_SubscribeChannelConnected(context->pubSub, channel_connected);
  PubSub_SubscribeChannelDisconnected(context->pubSub, channel_disconnected);
  return freerdp_client_load_addins(context->channels, context->settings);
}

int Session::verify_certificate(freerdp* instance, const BYTE* data, size_t length, const char*, UINT16, DWORD) {
  Session& s = session_of(instance->context);
  // A second certificate on one session is the stack reconnecting on its
  // own, which only a redirection does.
  if (++s.certificate_checks_ > 1) {
    s.connect_error_ = kRedirected;
    return 0;
  }
  if (const char* refused = s.host_.check_certificate(s.user_, reinterpret_cast<const char*>(data), length)) {
    s.connect_error_ = refused;
    return 0;
  }
  // The server is the one the user trusts: from here the sign-in names it
  // (CredSSP's service name) rather than the relay's socket, whose path the
  // stack keeps using for any reconnect of its own.
  rdpSettings* settings = instance->context->settings;
  s.relay_hostname_.reset(settings->ServerHostname);  // the stack still points to it: freed after the stack
  settings->ServerHostname = _strdup(s.server_name_.c_str());
  return 1;
}

BOOL Session::post_connect(freerdp* instance) {
  Session& s = session_of(instance->context);
  rdpSettings* settings = instance->context->settings;
  if (const char* unusable = s.host_.check_size(s.user_, settings->DesktopWidth, settings->DesktopHeight)) {
    s.connect_error_ = unusable;
    return FALSE;
  }
  const uint32_t width = settings->DesktopWidth, height = settings->DesktopHeight;
  BYTE* picture = take_picture(width, height);
  if (picture == nullptr) {
    s.connect_error_ = kNoPictureMemory;
    return FALSE;
  }
  if (!gdi_init_ex(instance, PIXEL_FORMAT_BGRX32, width * 4, picture, give_back_picture)) return FALSE;
  // The GUI draws its own pointer: shapes are taken into the stack's cache,
  // which owns and frees them, and shown nowhere.
  rdpPointer pointer{};
  pointer.size = sizeof(rdpPointer);
  pointer.New = [](rdpContext*, rdpPointer*) -> BOOL { return TRUE; };
  pointer.Free = [](rdpContext*, rdpPointer*) {};
  pointer.Set = [](rdpContext*, const rdpPointer*) -> BOOL { return TRUE; };
  pointer.SetNull = [](rdpContext*) -> BOOL { return TRUE; };
  pointer.SetDefault = [](rdpContext*) -> BOOL { return TRUE; };
  pointer.SetPosition = [](rdpContext*, UINT32, UINT32) -> BOOL { return TRUE; };
  graphics_register_pointer(instance->context->graphics, &pointer);
  rdpUpdate* update = instance->context->update;
  pointer_cache_register_callbacks(update);
  update->BeginPaint = begin_paint;
  update->EndPaint = end_paint;
  update->DesktopResize = desktop_resize;
  return TRUE;
}

void Session::post_disconnect(freerdp* instance) {
  rdpContext* context = instance->context;
  PubSub_UnsubscribeChannelConnected(context->pubSub, channel_connected);
  PubSub_UnsubscribeChannelDisconnected(context->pubSub, channel_disconnected);
  gdi_free(instance);
}

std::optional<Session::Failure> Session::connect() {
  static std::once_flag addins;
  std::call_once(addins, [] { freerdp_register_addin_provider(freerdp_channels_load_static_addin_entry, 0); });
  auto failure = [](std::string text) { return Failure{std::move(text), 0, {}}; };
  if (!wake_) return failure("[protocol] cannot start the session: no event handle");
  instance_ = freerdp_new();
  if (!instance_) return failure("[protocol] cannot start the session: out of memory");
  instance_->ContextSize = sizeof(Context);
  instance_->PreConnect = pre_connect;
  instance_->PostConnect = post_connect;
  instance_->PostDisconnect = post_disconnect;
  instance_->VerifyX509Certificate = verify_certificate;
  if (!freerdp_context_new(instance_)) return failure("[protocol] cannot start the session: out of memory");
  reinterpret_cast<Context*>(instance_->context)->session = this;
  SessionThreads::get().add(instance_, wake_);
  if (!configure(instance_->context->settings))
    return failure("[protocol] cannot start the session: the RDP settings were refused");

  take_stack_problem();
  if (!freerdp_connect(instance_)) {
    std::string logged = take_stack_problem();
    if (connect_error_) return failure(*connect_error_);
    return Failure{std::nullopt, freerdp_get_last_error(instance_->context), std::move(logged)};
  }
  connected_ = true;
  return std::nullopt;
}

// ---- pictures ----

BOOL Session::begin_paint(rdpContext* context) {
  HGDI_WND window = context->gdi->primary->hdc->hwnd;
  window->invalid->null = TRUE;
  window->ninvalid = 0;
  return TRUE;
}

BOOL Session::end_paint(rdpContext* context) {
  Session& s = session_of(context);
  HGDI_WND window = context->gdi->primary->hdc->hwnd;
  s.painted_.clear();
  for (INT32 i = 0; i < window->ninvalid; ++i) {
    const GDI_RGN& r = window->cinvalid[i];
    if (r.null || r.w <= 0 || r.h <= 0 || r.x < 0 || r.y < 0) continue;
    s.painted_.push_back(korvane_rdp_rect{static_cast<uint16_t>(r.x), static_cast<uint16_t>(r.y),
                                          static_cast<uint16_t>(r.w), static_cast<uint16_t>(r.h)});
  }
  if (window->ninvalid > 0) s.host_.painted(s.user_, s.painted_.data(), s.painted_.size());
  window->invalid->null = TRUE;
  window->ninvalid = 0;
  return TRUE;
}

// The server changed the desktop (a reactivation, after a resize for one).
BOOL Session::desktop_resize(rdpContext* context) {
  Session& s = session_of(context);
  rdpSettings* settings = context->settings;
  const uint32_t width = settings->DesktopWidth, height = settings->DesktopHeight;
  if (const char* unusable = s.host_.check_size(s.user_, width, height)) {
    constexpr std::string_view kClass = "[protocol] ";
    std::string_view text = unusable;
    if (text.starts_with(kClass)) text.remove_prefix(kClass.size());
    s.end_reason_ = std::string(text);
    return FALSE;
  }
  rdpGdi* gdi = context->gdi;
  if (width != static_cast<uint32_t>(gdi->width) || height != static_cast<uint32_t>(gdi->height)) {
    BYTE* picture = take_picture(width, height);
    if (picture == nullptr) {
      s.end_reason_ = kNoPictureMemory;
      return FALSE;
    }
    if (!gdi_resize_ex(gdi, width, height, width * 4, PIXEL_FORMAT_BGRX32, picture, give_back_picture)) {
      s.end_reason_ = "the RDP server sent invalid settings after a desktop change";
      return FALSE;
    }
  }
  s.host_.resized(s.user_, static_cast<uint16_t>(width), static_cast<uint16_t>(height));
  return TRUE;
}

void Session::show(bool whole) {
  rdpGdi* gdi = instance_->context->gdi;
  host_.show(user_, gdi->primary_buffer, size_t{gdi->stride} * gdi->height, static_cast<uint16_t>(gdi->width),
             static_cast<uint16_t>(gdi->height), whole);
}

// ---- input ----

void Session::send(const korvane_rdp_command& command) {
  rdpInput* input = instance_->context->input;
  switch (command.kind) {
    case KORVANE_RDP_MOVE:
      pointer_x_ = command.x;
      pointer_y_ = command.y;
      freerdp_input_send_mouse_event(input, PTR_FLAGS_MOVE, command.x, command.y);
      break;
    case KORVANE_RDP_BUTTON:
      if (command.button <= 2) {
        const UINT16 which = command.button == 0 ? PTR_FLAGS_BUTTON1 : command.button == 1 ? PTR_FLAGS_BUTTON2
                                                                                          : PTR_FLAGS_BUTTON3;
        freerdp_input_send_mouse_event(input, which | (command.down ? PTR_FLAGS_DOWN : 0), pointer_x_, pointer_y_);
      } else {
        const UINT16 which = command.button == 3 ? PTR_XFLAGS_BUTTON1 : PTR_XFLAGS_BUTTON2;
        freerdp_input_send_extended_mouse_event(input, which | (command.down ? PTR_XFLAGS_DOWN : 0), pointer_x_,
                                                pointer_y_);
      }
      break;
    case KORVANE_RDP_WHEEL: {
      // Nine bits of two's complement; the ninth is the "negative" flag.
      const UINT16 flags = (command.horizontal ? PTR_FLAGS_HWHEEL : PTR_FLAGS_WHEEL) | (command.units & 0x1FF);
      freerdp_input_send_mouse_event(input, flags, pointer_x_, pointer_y_);
      break;
    }
    case KORVANE_RDP_KEY:
      freerdp_input_send_keyboard_event_ex(input, command.down, MAKE_RDP_SCANCODE(command.scancode, command.extended));
      break;
    case KORVANE_RDP_UNICODE: {
      const UINT16 flags = command.down ? 0 : KBD_FLAGS_RELEASE;
      char32_t ch = command.ch;
      if (ch >= 0x10000) {
        ch -= 0x10000;
        freerdp_input_send_unicode_keyboard_event(input, flags, static_cast<UINT16>(0xD800 + (ch >> 10)));
        freerdp_input_send_unicode_keyboard_event(input, flags, static_cast<UINT16>(0xDC00 + (ch & 0x3FF)));
      } else {
        freerdp_input_send_unicode_keyboard_event(input, flags, static_cast<UINT16>(ch));
      }
      break;
    }
    default:
      break;
  }
}

// ---- channels ----
void Session::channel_connected(void* context, ChannelConnectedEventArgs* event) {
  Session& s = session_of(static_cast<rdpContext*>(context));
  if (strcmp(event->name, CLIPRDR_SVC_CHANNEL_NAME) == 0) {
    auto* cliprdr = static_cast<CliprdrClientContext*>(event->pInterface);
    cliprdr->custom = &s;
    cliprdr->MonitorReady = monitor_ready;
    cliprdr->ServerCapabilities = server_capabilities;
    cliprdr->ServerFormatList = server_format_list;
    cliprdr->ServerFormatListResponse = server_format_list_response;
    cliprdr->ServerFormatDataRequest = server_data_request;
    cliprdr->ServerFormatDataResponse = server_data_response;
    s.cliprdr_ = cliprdr;
  } else if (strcmp(event->name, DISP_DVC_CHANNEL_NAME) == 0) {
    auto* disp = static_cast<DispClientContext*>(event->pInterface);
    disp->custom = &s;
    disp->DisplayControlCaps = display_caps;
    s.disp_ = disp;
  }
}

void Session::channel_disconnected(void* context, ChannelDisconnectedEventArgs* event) {
  Session& s = session_of(static_cast<rdpContext*>(context));
  if (strcmp(event->name, CLIPRDR_SVC_CHANNEL_NAME) == 0) s.cliprdr_ = nullptr;
  if (strcmp(event->name, DISP_DVC_CHANNEL_NAME) == 0) {
    s.display_control_ready_ = false;
    s.disp_ = nullptr;
  }
}

// Called on the dynamic channels' own thread: the flag is all it touches.
UINT Session::display_caps(DispClientContext* disp, UINT32, UINT32, UINT32) {
  static_cast<Session*>(disp->custom)->display_control_ready_ = true;
  return CHANNEL_RC_OK;
}

// The channel's callbacks only queue what is to be sent; the loop sends it.
void Session::ask_loop(ClipboardRequest request) {
  {
    std::lock_guard lock(requests_mutex_);
    requests_.push_back(std::move(request));
  }
  wake();
}

UINT Session::monitor_ready(CliprdrClientContext* cliprdr, const CLIPRDR_MONITOR_READY*) {
  Session& s = *static_cast<Session*>(cliprdr->custom);
  bool has_text;
  {
    std::lock_guard lock(s.local_mutex_);
    has_text = s.local_text_.has_value();
  }
  s.ask_loop(AnnounceFormats{has_text});
  return CHANNEL_RC_OK;
}

UINT Session::server_format_list(CliprdrClientContext* cliprdr, const CLIPRDR_FORMAT_LIST* list) {
  Session& s = *static_cast<Session*>(cliprdr->custom);
  s.ask_loop(AcceptFormatList{});
  for (UINT32 i = 0; i < list->numFormats; ++i) {
    if (list->formats[i].formatId == kUnicodeText) {
      s.ask_loop(RequestText{});
      break;
    }
  }
  return CHANNEL_RC_OK;
}

UINT Session::server_data_request(CliprdrClientContext* cliprdr, const CLIPRDR_FORMAT_DATA_REQUEST* request) {
  Session& s = *static_cast<Session*>(cliprdr->custom);
  std::optional<Bytes> data;
  if (request->requestedFormatId == kUnicodeText) {
    std::lock_guard lock(s.local_mutex_);
    data = s.local_text_;
  }
  s.ask_loop(SendData{std::move(data)});
  return CHANNEL_RC_OK;
}

UINT Session::server_data_response(CliprdrClientContext* cliprdr, const CLIPRDR_FORMAT_DATA_RESPONSE* response) {
  Session& s = *static_cast<Session*>(cliprdr->custom);
  if ((response->msgFlags & CB_RESPONSE_FAIL) || response->requestedFormatData == nullptr) return CHANNEL_RC_OK;
  s.host_.clipboard_received(s.user_, response->requestedFormatData, response->dataLen);
  return CHANNEL_RC_OK;
}

void Session::clipboard(ClipboardRequest request) {
  CliprdrClientContext* c = cliprdr_;
  if (!c) return;
  UINT status = CHANNEL_RC_OK;
  if (auto* announce = std::get_if<AnnounceFormats>(&request)) {
    CLIPRDR_FORMAT text{kUnicodeText, nullptr};
    CLIPRDR_FORMAT_LIST list{};
    list.msgType = CB_FORMAT_LIST;
    list.numFormats = announce->text ? 1 : 0;
    list.formats = announce->text ? &text : nullptr;
    status = c->ClientFormatList(c, &list);
  } else if (std::holds_alternative<AcceptFormatList>(request)) {
    CLIPRDR_FORMAT_LIST_RESPONSE response{};
    response.msgType = CB_FORMAT_LIST_RESPONSE;
    response.msgFlags = CB_RESPONSE_OK;
    status = c->ClientFormatListResponse(c, &response);
  } else if (std::holds_alternative<RequestText>(request)) {
    CLIPRDR_FORMAT_DATA_REQUEST ask{};
    ask.msgType = CB_FORMAT_DATA_REQUEST;
    ask.requestedFormatId = kUnicodeText;
    status = c->ClientFormatDataRequest(c, &ask);
  } else if (auto* send = std::get_if<SendData>(&request)) {
    CLIPRDR_FORMAT_DATA_RESPONSE response{};
    response.msgType = CB_FORMAT_DATA_RESPONSE;
    response.msgFlags = send->data ? CB_RESPONSE_OK : CB_RESPONSE_FAIL;
    response.dataLen = send->data ? static_cast<UINT32>(send->data->size()) : 0;
    response.requestedFormatData = send->data ? send->data->data() : nullptr;
    status = c->ClientFormatDataResponse(c, &response);
  }
  if (status != CHANNEL_RC_OK) {
    char text[64];
    std::snprintf(text, sizeof text, "clipboard: error %#x", status);
    warn(text);
  }
}

void Session::serve_clipboard() {
  std::deque<ClipboardRequest> requests;
  {
    std::lock_guard lock(requests_mutex_);
    requests.swap(requests_);
  }
  for (auto& request : requests) clipboard(std::move(request));
}


void Session::resize(uint16_t width, uint16_t height) {
  DispClientContext* disp = disp_;
  if (!disp || !display_control_ready_) return;
  DISPLAY_CONTROL_MONITOR_LAYOUT layout{};
  layout.Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
  layout.Width = width;
  layout.Height = height;
  layout.Orientation = ORIENTATION_LANDSCAPE;
  layout.DesktopScaleFactor = 100;
  layout.DeviceScaleFactor = 100;
  if (disp->SendMonitorLayout(disp, 1, &layout) != CHANNEL_RC_OK)
    warn("display control: the new size " + std::to_string(width) + "x" + std::to_string(height) + " was not sent");
}

// ---- the loop ----

std::optional<std::string> Session::handle(const korvane_rdp_command& command) {
  switch (command.kind) {
    case KORVANE_RDP_CLIPBOARD:
      {
        std::lock_guard lock(local_mutex_);
        local_text_ = Bytes(command.data, command.data + command.length);
      }
      clipboard(AnnounceFormats{true});
      break;
    case KORVANE_RDP_RESIZE:
      resize(command.x, command.y);
      break;
    case KORVANE_RDP_REPAINT:
      show(true);
      break;
    case KORVANE_RDP_CLOSE:
      disconnect();
      return end_reason_;
    default:
      send(command);
      break;
  }
  return std::nullopt;
}

// The stack stopped on its own: say why.
std::string Session::ended() {
  std::string reason = end_reason_;
  if (reason.empty()) {
    const UINT32 info = freerdp_error_info(instance_);
    const UINT32 error = freerdp_get_last_error(instance_->context);
    if (info != 0) {
      reason = std::string("the session ended: ") + freerdp_get_error_info_string(info);
    } else if (error == FREERDP_ERROR_SUCCESS || error == FREERDP_ERROR_CONNECT_TRANSPORT_FAILED ||
               error == FREERDP_ERROR_CONNECT_CANCELLED) {
      reason = kServerClosed;
    } else {
      const std::string logged = take_stack_problem();
      write_standard(StandardStream::Error, std::string("remote desktop (rdp) session ended: ") +
                                                (logged.empty() ? freerdp_get_last_error_string(error) : logged) +
                                                "\n");
      reason = kConnectionLost;
    }
  }
  disconnect();
  return reason;
}

std::string Session::run() {
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    HANDLE handles[MAXIMUM_WAIT_OBJECTS];
    DWORD count = freerdp_get_event_handles(instance_->context, handles, MAXIMUM_WAIT_OBJECTS - 1);
    if (count == 0) return ended();
    handles[count++] = wake_;
    const auto now = std::chrono::steady_clock::now();
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
        std::max<std::chrono::steady_clock::duration>(next_tick - now, 0ms));
    const DWORD woken = WaitForMultipleObjects(count, handles, FALSE, static_cast<DWORD>(wait.count()));
    SessionThreads::get().park_if_exiting();
    if (woken == WAIT_FAILED) return ended();
    // The stack only when one of its own handles is signalled, not on every
    // tick or command.
    if (woken < WAIT_OBJECT_0 + count - 1) {
      const bool going = freerdp_check_event_handles(instance_->context) && !freerdp_shall_disconnect(instance_);
      SessionThreads::get().park_if_exiting();
      if (!going) return ended();
    }
    ResetEvent(wake_);
    serve_clipboard();
    // The library hands out one step at a time, in the order asked for; a
    // closed command queue comes as a close.
    korvane_rdp_command command{};
    while (host_.next_command(user_, &command)) {
      if (auto end = handle(command)) return *end;
    }
    if (std::chrono::steady_clock::now() >= next_tick) {
      show(false);
      // Missed ticks are skipped, not made up.
      const auto after = std::chrono::steady_clock::now();
      while (next_tick <= after) next_tick += kTick;
    }
  }
}

// ---- the thread ----

// The library learns of the connect's outcome, then of the session's end,
// and last that the session is gone, from this thread; a connected session
// the library no longer waits for is let go without a word.
void session_thread(Session* session, const korvane_rdp_host* host, void* user) {
  pthread_setname_np(pthread_self(), "rdp-session");
  std::unique_ptr<Session> owned(session);
  SessionThreads& threads = SessionThreads::get();
  if (!threads.enter()) {
    owned.release();  // the process is exiting: nothing of the stack is touched any more
    return;
  }
  auto failure = owned->connect();
  threads.park_if_exiting();
  if (failure) {
    host->failed(user, failure->error ? failure->error->c_str() : nullptr, failure->code,
                 failure->error ? "" : freerdp_get_last_error_string(failure->code), failure->logged.c_str());
  } else if (owned->report_connected()) {
    std::string reason = owned->run();
    threads.park_if_exiting();
    host->ended(user, reason.c_str());
  }
  owned.reset();
  host->release(user);
  heap::give_back_thread_top();
  threads.leave();
}

bool start(const korvane_rdp_config* config, const korvane_rdp_host* host, void* user, char* error,
           size_t error_size) {
  SessionThreads::get().register_exit();
  try {
    auto session = std::make_unique<Session>(*config, *host, user);
    std::thread(session_thread, session.get(), host, user).detach();
    session.release();  // the thread owns it now
    return true;
  } catch (const std::exception& e) {
    std::snprintf(error, error_size, "%s", e.what());
    return false;
  }
}

void wake(korvane_rdp_session* session) { reinterpret_cast<Session*>(session)->wake(); }

}  // namespace
}  // namespace korvane::remote_desktop::rdp

extern "C" __attribute__((visibility("default"))) const korvane_rdp_module* korvane_rdp_module_open(
    uint32_t version, const korvane_rdp_log* log) {
  using namespace korvane::remote_desktop::rdp;
  if (version != KORVANE_RDP_MODULE_VERSION || !log) return nullptr;
  library_log = log;
  static const korvane_rdp_module module{start, wake};
  return &module;
}

// The library finds the entry by its name; this checks that it has the type
// the library calls it by.
static_assert(std::is_same_v<decltype(&korvane_rdp_module_open), korvane_rdp_module_open_fn>);
