#include "remote_desktop/rdp/session.h"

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

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "async/bounded_queue.h"
#include "log.h"
#include "remote_desktop/rdp/connection_rules.h"
#include "remote_desktop/rdp/input.h"
#include "remote_desktop/rdp/relay.h"
#include "remote_desktop/rdp/stack_log.h"
#include "system_stats/output_text.h"
#include "unicode_text.h"
#include "util/process_wide.h"

namespace korvane::remote_desktop::rdp {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "korvane_core::remote_desktop::rdp";
constexpr auto kTick = 16ms;
constexpr uint32_t kUnicodeText = 13;  // CF_UNICODETEXT
constexpr const char* kServerClosed = "the RDP server closed the connection";
constexpr const char* kConnectionLost =
    "[protocol] the connection to the remote computer was lost \u2014 it may be restarting, or the network "
    "dropped. Reconnect when it is back.";

using Answer = BoundedQueue<Result<void>>;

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
class SessionThreads {
 public:
  static SessionThreads& get() { return process_wide<SessionThreads>(); }

  // Exit steps run in the reverse order of their registration: OpenSSL's and
  // the stack's log's are registered first, so that this one runs before
  // them.
  void register_exit() {
    static std::once_flag once;
    std::call_once(once, [] {
      OPENSSL_init_ssl(0, nullptr);
      route_stack_log();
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
  Session(SessionConfig config, std::shared_ptr<Relay> relay, std::string local_address,
          std::shared_ptr<CommandQueue> commands, std::shared_ptr<Shared> shared)
      : config_(std::move(config)),
        relay_(std::move(relay)),
        local_address_(std::move(local_address)),
        commands_(std::move(commands)),
        shared_(std::move(shared)),
        wake_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

  ~Session() {
    commands_->set_waker(nullptr);
    if (instance_) {
      SessionThreads::get().remove(instance_);
      if (connected_) disconnect();
      if (instance_->context) freerdp_context_free(instance_);
      freerdp_free(instance_);
    }
    relay_->close();
    if (wake_) CloseHandle(wake_);
  }

  Result<void> connect();
  std::string run();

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

  Result<void> configure(rdpSettings* settings);
  void disconnect() {
    connected_ = false;
    freerdp_disconnect(instance_);
  }
  void ask_loop(ClipboardRequest request);
  void wake() { SetEvent(wake_); }

  // ---- the loop ----
  std::span<const uint8_t> picture() const;
  void flush();
  void repaint();
  void send(const std::vector<Operation>& operations);
  void serve_clipboard();
  void clipboard(ClipboardRequest request);
  void resize(const ResizeCommand& command);
  // The end reason when the command ends the session.
  std::optional<std::string> handle(Command& command);
  std::string loop();
  std::string shutdown();
  std::string ended();

  SessionConfig config_;
  std::shared_ptr<Relay> relay_;
  std::string local_address_;
  std::shared_ptr<CommandQueue> commands_;
  std::shared_ptr<Shared> shared_;
  HANDLE wake_;
  freerdp* instance_ = nullptr;
  bool connected_ = false;  // until the stack is disconnected

  // Set by callbacks to say why the connect or the session ends.
  std::optional<std::string> connect_error_;
  std::string end_reason_;
  int certificate_checks_ = 0;
  std::unique_ptr<char, decltype(&free)> relay_hostname_{nullptr, free};

  DirtyRects dirty_;
  // Picture updates from the server, and flushes of changes to the GUI.
  uint64_t updates_ = 0;
  uint64_t flushes_ = 0;
  InputState input_;
  uint16_t pointer_x_ = 0;
  uint16_t pointer_y_ = 0;

  // Set when the channels come up, which for dynamic channels happens on the
  // stack's channel thread.
  std::atomic<CliprdrClientContext*> cliprdr_{nullptr};
  std::atomic<DispClientContext*> disp_{nullptr};
  std::atomic<bool> display_control_ready_{false};
  std::mutex local_mutex_;
  std::optional<std::string> local_text_;
  std::mutex requests_mutex_;
  std::deque<ClipboardRequest> requests_;
};

// ---- connect ----

Result<void> Session::configure(rdpSettings* settings) {
  const Credentials who = credentials(config_);
  const auto [width, height] = connect_size(config_.width, config_.height);
  bool ok = true;
  auto text = [&](size_t id, const std::string& value) { ok = ok && freerdp_settings_set_string(settings, id, value.c_str()); };
  auto flag = [&](size_t id, bool value) { ok = ok && freerdp_settings_set_bool(settings, id, value); };
  auto number = [&](size_t id, uint32_t value) { ok = ok && freerdp_settings_set_uint32(settings, id, value); };
  // The stack connects to the relay's socket. No TCP port: should the stack
  // ever try to reconnect on its own to the server's name (a redirection),
  // that connect fails instead of going around the relay and the gateway.
  text(FreeRDP_ServerHostname, relay_->path());
  number(FreeRDP_ServerPort, 0);
  number(FreeRDP_ProxyType, PROXY_TYPE_IGNORE);  // never from the environment
  flag(FreeRDP_AutoReconnectionEnabled, false);
  text(FreeRDP_Username, who.username);
  text(FreeRDP_Password, who.password);
  if (who.domain) text(FreeRDP_Domain, *who.domain);
  number(FreeRDP_DesktopWidth, width);
  number(FreeRDP_DesktopHeight, height);
  number(FreeRDP_ColorDepth, 32);
  text(FreeRDP_ClientHostname, "Korvane");
  text(FreeRDP_ClientDir, "C:\\Windows\\System32\\mstscax.dll");
  text(FreeRDP_ClientAddress, local_address_);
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
  if (!ok) return Err{"[protocol] cannot start the session: the RDP settings were refused"};
  return {};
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
    s.connect_error_ = std::string(kRedirected);
    return 0;
  }
  auto der = check_certificate(std::string_view(reinterpret_cast<const char*>(data), length));
  if (!der) {
    s.connect_error_ = der.error();
    return 0;
  }
  const std::string fingerprint = certificate_fingerprint(der->span());
  s.shared_->set_fingerprint(fingerprint);
  if (auto trusted = check_fingerprint(s.config_.trusted_fingerprint, fingerprint); !trusted) {
    s.connect_error_ = trusted.error();
    return 0;
  }
  // The server is the one the user trusts: from here the sign-in names it
  // (CredSSP's service name) rather than the relay's socket, whose path the
  // stack keeps using for any reconnect of its own.
  rdpSettings* settings = instance->context->settings;
  s.relay_hostname_.reset(settings->ServerHostname);  // the stack still points to it: freed after the stack
  settings->ServerHostname = _strdup(server_name(s.config_.host).c_str());
  return 1;
}

BOOL Session::post_connect(freerdp* instance) {
  Session& s = session_of(instance->context);
  rdpSettings* settings = instance->context->settings;
  const auto width = static_cast<uint16_t>(std::min<uint32_t>(settings->DesktopWidth, 0xFFFF));
  const auto height = static_cast<uint16_t>(std::min<uint32_t>(settings->DesktopHeight, 0xFFFF));
  if (auto usable = check_screen_size(width, height);
      !usable || settings->DesktopWidth > 0xFFFF || settings->DesktopHeight > 0xFFFF) {
    s.connect_error_ = usable ? "[protocol] the remote screen is too large" : usable.error();
    return FALSE;
  }
  if (!gdi_init(instance, PIXEL_FORMAT_BGRX32)) return FALSE;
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

Result<void> Session::connect() {
  static std::once_flag addins;
  std::call_once(addins, [] { freerdp_register_addin_provider(freerdp_channels_load_static_addin_entry, 0); });
  if (!wake_) return Err{"[protocol] cannot start the session: no event handle"};
  instance_ = freerdp_new();
  if (!instance_) return Err{"[protocol] cannot start the session: out of memory"};
  instance_->ContextSize = sizeof(Context);
  instance_->PreConnect = pre_connect;
  instance_->PostConnect = post_connect;
  instance_->PostDisconnect = post_disconnect;
  instance_->VerifyX509Certificate = verify_certificate;
  if (!freerdp_context_new(instance_)) return Err{"[protocol] cannot start the session: out of memory"};
  reinterpret_cast<Context*>(instance_->context)->session = this;
  SessionThreads::get().add(instance_, wake_);
  if (auto configured = configure(instance_->context->settings); !configured) return configured;

  take_stack_problem();
  if (!freerdp_connect(instance_)) {
    const std::string logged = take_stack_problem();
    if (connect_error_) return Err{*connect_error_};
    if (relay_->timed_out()) return Err{std::string(kTimedOut)};
    return Err{explain_connect_error(freerdp_get_last_error(instance_->context), logged)};
  }
  connected_ = true;
  relay_->connected();
  rdpGdi* gdi = instance_->context->gdi;
  shared_->set_connected(static_cast<uint16_t>(gdi->width), static_cast<uint16_t>(gdi->height));
  commands_->set_waker([this] { wake(); });
  return {};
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
  if (window->ninvalid > 0) ++s.updates_;
  for (INT32 i = 0; i < window->ninvalid; ++i) {
    const GDI_RGN& r = window->cinvalid[i];
    if (r.null || r.w <= 0 || r.h <= 0 || r.x < 0 || r.y < 0) continue;
    s.dirty_.add(Rect{static_cast<uint16_t>(r.x), static_cast<uint16_t>(r.y), static_cast<uint16_t>(r.w),
                      static_cast<uint16_t>(r.h)});
  }
  window->invalid->null = TRUE;
  window->ninvalid = 0;
  return TRUE;
}

// The server changed the desktop (a reactivation, after a resize for one).
BOOL Session::desktop_resize(rdpContext* context) {
  Session& s = session_of(context);
  rdpSettings* settings = context->settings;
  const uint32_t width = settings->DesktopWidth, height = settings->DesktopHeight;
  auto usable = check_screen_size(static_cast<uint16_t>(std::min<uint32_t>(width, 0xFFFF)),
                                  static_cast<uint16_t>(std::min<uint32_t>(height, 0xFFFF)));
  if (!usable || width > 0xFFFF || height > 0xFFFF) {
    std::string text = usable ? fmt::format("the remote screen is too large ({}\u00d7{})", width, height)
                              : usable.error().substr(std::string_view("[protocol] ").size());
    s.end_reason_ = std::move(text);
    return FALSE;
  }
  if (!gdi_resize(context->gdi, width, height)) {
    s.end_reason_ = "the RDP server sent invalid settings after a desktop change";
    return FALSE;
  }
  s.dirty_.clear();
  s.shared_->set_size(static_cast<uint16_t>(width), static_cast<uint16_t>(height));
  s.shared_->emit(ResizeEvent{static_cast<uint16_t>(width), static_cast<uint16_t>(height)});
  return TRUE;
}

std::span<const uint8_t> Session::picture() const {
  rdpGdi* gdi = instance_->context->gdi;
  return {gdi->primary_buffer, size_t{gdi->stride} * gdi->height};
}

void Session::flush() {
  rdpGdi* gdi = instance_->context->gdi;
  if (!dirty_.empty() && shared_->has_sink()) ++flushes_;
  shared_->emit_rects(dirty_, picture(), static_cast<uint16_t>(gdi->width), static_cast<uint16_t>(gdi->height),
                      PixelOrder::Bgra);
}

void Session::repaint() {
  rdpGdi* gdi = instance_->context->gdi;
  shared_->emit_full_frame(picture(), static_cast<uint16_t>(gdi->width), static_cast<uint16_t>(gdi->height),
                           PixelOrder::Bgra);
  dirty_.clear();
}

// ---- input ----

void Session::send(const std::vector<Operation>& operations) {
  rdpInput* input = instance_->context->input;
  for (const Operation& op : operations) {
    if (auto* move = std::get_if<MoveOp>(&op)) {
      pointer_x_ = move->x;
      pointer_y_ = move->y;
      freerdp_input_send_mouse_event(input, PTR_FLAGS_MOVE, move->x, move->y);
    } else if (auto* button = std::get_if<ButtonOp>(&op)) {
      switch (button->button) {
        case Button::Left:
        case Button::Right:
        case Button::Middle: {
          const UINT16 which = button->button == Button::Left    ? PTR_FLAGS_BUTTON1
                               : button->button == Button::Right ? PTR_FLAGS_BUTTON2
                                                                 : PTR_FLAGS_BUTTON3;
          freerdp_input_send_mouse_event(input, which | (button->down ? PTR_FLAGS_DOWN : 0), pointer_x_, pointer_y_);
          break;
        }
        case Button::Back:
        case Button::Forward: {
          const UINT16 which = button->button == Button::Back ? PTR_XFLAGS_BUTTON1 : PTR_XFLAGS_BUTTON2;
          freerdp_input_send_extended_mouse_event(input, which | (button->down ? PTR_XFLAGS_DOWN : 0), pointer_x_,
                                                  pointer_y_);
          break;
        }
      }
    } else if (auto* wheel = std::get_if<WheelOp>(&op)) {
      // Nine bits of two's complement; the ninth is the "negative" flag.
      const UINT16 flags = (wheel->horizontal ? PTR_FLAGS_HWHEEL : PTR_FLAGS_WHEEL) | (wheel->units & 0x1FF);
      freerdp_input_send_mouse_event(input, flags, pointer_x_, pointer_y_);
    } else if (auto* key = std::get_if<KeyOp>(&op)) {
      freerdp_input_send_keyboard_event_ex(input, key->down, MAKE_RDP_SCANCODE(key->scancode, key->extended));
    } else if (auto* unicode = std::get_if<UnicodeOp>(&op)) {
      const UINT16 flags = unicode->down ? 0 : KBD_FLAGS_RELEASE;
      char32_t ch = unicode->ch;
      if (ch >= 0x10000) {
        ch -= 0x10000;
        freerdp_input_send_unicode_keyboard_event(input, flags, static_cast<UINT16>(0xD800 + (ch >> 10)));
        freerdp_input_send_unicode_keyboard_event(input, flags, static_cast<UINT16>(0xDC00 + (ch & 0x3FF)));
      } else {
        freerdp_input_send_unicode_keyboard_event(input, flags, static_cast<UINT16>(ch));
      }
    }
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
    if (s.local_text_) {
      Bytes text(utf16le_from_utf8(*s.local_text_));
      text.push_back(0);
      text.push_back(0);
      data = std::move(text);
    }
  }
  s.ask_loop(SendData{std::move(data)});
  return CHANNEL_RC_OK;
}

UINT Session::server_data_response(CliprdrClientContext* cliprdr, const CLIPRDR_FORMAT_DATA_RESPONSE* response) {
  Session& s = *static_cast<Session*>(cliprdr->custom);
  if ((response->msgFlags & CB_RESPONSE_FAIL) || response->requestedFormatData == nullptr) return CHANNEL_RC_OK;
  auto text = utf8_from_utf16le({response->requestedFormatData, response->dataLen & ~1u});
  if (!text) return CHANNEL_RC_OK;
  while (!text->empty() && text->back() == '\0') text->pop_back();
  s.shared_->clipboard_received(std::move(*text));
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
  if (status != CHANNEL_RC_OK) log::warn(kTarget, "clipboard: error {:#x}", status);
}

void Session::serve_clipboard() {
  std::deque<ClipboardRequest> requests;
  {
    std::lock_guard lock(requests_mutex_);
    requests.swap(requests_);
  }
  for (auto& request : requests) clipboard(std::move(request));
}

void Session::resize(const ResizeCommand& command) {
  DispClientContext* disp = disp_;
  if (!disp || !display_control_ready_) return;
  const auto [width, height] = resize_size(command.width, command.height);
  DISPLAY_CONTROL_MONITOR_LAYOUT layout{};
  layout.Flags = DISPLAY_CONTROL_MONITOR_PRIMARY;
  layout.Width = width;
  layout.Height = height;
  layout.Orientation = ORIENTATION_LANDSCAPE;
  layout.DesktopScaleFactor = 100;
  layout.DeviceScaleFactor = 100;
  if (disp->SendMonitorLayout(disp, 1, &layout) != CHANNEL_RC_OK)
    log::warn(kTarget, "display control: the new size {}x{} was not sent", width, height);
}

// ---- the loop ----

std::optional<std::string> Session::handle(Command& command) {
  rdpGdi* gdi = instance_->context->gdi;
  return std::visit(
      [&](auto& c) -> std::optional<std::string> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, PointerCommand>) {
          send(input_.pointer(c, static_cast<uint16_t>(gdi->width), static_cast<uint16_t>(gdi->height)));
        } else if constexpr (std::is_same_v<T, KeyCommand>) {
          send(input_.key(c));
        } else if constexpr (std::is_same_v<T, CtrlAltDelCommand>) {
          send(ctrl_alt_del_sequence());
        } else if constexpr (std::is_same_v<T, ClipboardCommand>) {
          {
            std::lock_guard lock(local_mutex_);
            local_text_ = c.text;
          }
          clipboard(AnnounceFormats{true});
        } else if constexpr (std::is_same_v<T, ResizeCommand>) {
          resize(c);
        } else if constexpr (std::is_same_v<T, RepaintCommand>) {
          repaint();
        } else if constexpr (std::is_same_v<T, CloseCommand>) {
          return shutdown();
        }
        return std::nullopt;
      },
      command);
}

// A close asked for by the GUI: what is held is let go first.
std::string Session::shutdown() {
  send(input_.release_all());
  disconnect();
  return end_reason_;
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
      std::fprintf(stderr, "remote desktop (rdp) session ended: %s\n",
                   (logged.empty() ? freerdp_get_last_error_string(error) : logged.c_str()));
      reason = kConnectionLost;
    }
  }
  disconnect();
  return reason;
}

std::string Session::run() {
  std::string reason = loop();
  log::debug(kTarget, "session ended: {} picture updates from the server reached the GUI in {} flushes", updates_,
             flushes_);
  return reason;
}

std::string Session::loop() {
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
    while (auto command = commands_->try_receive()) {
      if (auto end = handle(*command)) return *end;
    }
    if (commands_->closed()) return shutdown();
    if (std::chrono::steady_clock::now() >= next_tick) {
      flush();
      // Missed ticks are skipped, not made up.
      const auto after = std::chrono::steady_clock::now();
      while (next_tick <= after) next_tick += kTick;
    }
  }
}

// ---- the thread ----

struct ThreadInputs {
  SessionConfig config;
  std::shared_ptr<Relay> relay;
  std::string local_address;
  std::shared_ptr<CommandQueue> commands;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<Answer> answer;
};

void session_thread(ThreadInputs in) {
  pthread_setname_np(pthread_self(), "rdp-session");
  SessionThreads& threads = SessionThreads::get();
  if (!threads.enter()) return;
  auto commands = in.commands;
  auto shared = in.shared;
  std::string reason;
  {
    Session session(std::move(in.config), std::move(in.relay), std::move(in.local_address), commands, shared);
    auto connected = session.connect();
    threads.park_if_exiting();
    if (!connected) {
      in.answer->try_send(Err{connected.error()});
    } else if (in.answer->try_send(Result<void>{})) {
      reason = session.run();
    } else {
      // Nobody waits any more: the connect's own limit has passed.
      connected = Err{std::string()};
    }
    threads.park_if_exiting();
    if (connected) {
      commands->close();
      if (!reason.empty()) reason = shared->explain_error(std::move(reason));
      shared->close(std::move(reason));
    }
  }
  threads.leave();
}

}  // namespace

asio::awaitable<Result<void>> start(transport::Connected connected, const SessionConfig& config,
                                    std::shared_ptr<CommandQueue> commands, std::shared_ptr<Shared> shared) {
  if (system_stats::trim(config.username).empty()) co_return Err{std::string(kNoUserName)};
  SessionThreads::get().register_exit();
  const std::string local_address = connected.local.address().to_string();
  auto relay = Relay::open(std::move(connected.stream), kConnectLimit);
  if (!relay) co_return Err{"[protocol] cannot start the session: " + relay.error()};
  auto answer = std::make_shared<Answer>(1);
  try {
    std::thread(session_thread, ThreadInputs{config, *relay, local_address, commands, shared, answer}).detach();
  } catch (const std::system_error& error) {
    co_return Err{std::string("[protocol] cannot start the session: ") + error.what()};
  }
  co_await answer->async_wait_ready(asio::as_tuple(asio::use_awaitable));
  // Closed first: an answer that comes after this is refused, which tells
  // the thread that nobody waits for it.
  answer->close();
  auto result = answer->try_receive();
  if (!result) co_return Err{"[protocol] the session stopped while connecting"};
  co_return std::move(*result);
}

}  // namespace korvane::remote_desktop::rdp
