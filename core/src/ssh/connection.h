// One SSH connection and the thread that owns it.
//
// A libssh session must never be used from two threads at once, so each
// connection has one owner thread that holds the session and all of its
// channels and runs its event loop. Everything else reaches the session by
// posting work to that thread:
//
//   - call(f) / call_blocking(f): f(session) runs on the owner thread, the
//     session in non-blocking mode; f must not wait for the server.
//   - call_waiting(f): the same with the session in blocking mode (each
//     request/reply bounded by ClientConfig::request_timeout, and by what is
//     left of the keepalive's bound while the server leaves a question
//     unanswered, so that calls queued on a silent server cannot hold its
//     drop back), for signing in, which comes before the connection carries
//     anything else. The rest of the connection waits meanwhile, though
//     incoming data is still dispatched.
//   - open_channel / request (owner thread): a channel's opening and the
//     channel requests that want a reply, made a step at a time from the
//     loop (ssh/steppers), so that the rest of the connection goes on while
//     the server answers; call_async(f) awaits such work from a coroutine.
//   - watch_channel / write / close_channel (owner thread, i.e. inside call or
//     a channel callback): channel events arrive as callbacks on the owner
//     thread; writes are queued and sent as the peer's window allows, so a
//     stalled channel never blocks the others.
//   - pump(channel, fd): joins a channel to a socket, both directions, with
//     back-pressure (ssh/pump); used for the jump-host tunnel and for port
//     forwards. Each direction of a channel has a state of its own
//     (ssh/channel_state), which moves only forward.
//   - open_forward(...): opens a "direct-tcpip" channel and pumps it, without
//     holding up the other channels while the server connects onward.
//   - watch_socket / unwatch_socket: other sockets the owner thread polls,
//     so that a forward's listener and its clients' openings are served
//     where their channels are opened, without a hand-off between threads.
//   - serve_forwarded / accept_forwarded / refuse_forwarded: the channels
//     the server opens for remote forwards ("forwarded-tcpip").
//   - global_request(step): keepalive, tcpip-forward and its cancel share
//     libssh's single pending-reply slot, so they run one after another from
//     one queue (ssh/global_requests).
//   - submit(f): like call, without waiting for f (keystrokes, window
//     changes: a peer that stops reading never holds the caller).
//   - is_closed() / on_closed(f): the connection's end, whoever caused it.
//   - abort(), or cancelling open() or a call: the connection ends at once,
//     with no goodbye, for a caller that gives up on a server that may never
//     answer.
//
// Nothing here blocks a caller's thread on DNS, TCP connect or the handshake:
// open() connects with net::tcp_connect (its lookup on the blocking pool) and
// runs the handshake on the new owner thread.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "ssh/global_requests.h"
#include "ssh/peer.h"
#include "ssh/steppers.h"
#include "util/result.h"
#include "util/unwind.h"

namespace korvane::ssh {

// Events of one watched channel, delivered on the owner thread. Every member
// may be empty. `data` gets the channel's output (`is_stderr` for extended
// data); it must not wait.
struct ChannelEvents {
  std::function<void(std::span<const uint8_t> bytes, bool is_stderr)> data;
  std::function<void(uint32_t status)> exit_status;
  std::function<void(std::string_view signal)> exit_signal;  // the name without "SIG": "KILL", "TERM"
  std::function<void()> eof;
  std::function<void()> close;  // the channel is gone; its handle is freed afterwards
  std::function<void()> connection_lost;  // the connection ended while the channel was open
  // `n` bytes written have left the channel's queue: sent to libssh as the
  // peer's window allowed, or dropped with a channel or connection that
  // ended. Lets a writer bound what waits for a peer that grants no window.
  std::function<void(size_t n)> unqueued;
  // When not 0, `data` gets what a turn of the loop read for the channel in
  // one call (more than one once it would pass this many bytes), for a
  // consumer that pays for each call, such as a terminal whose every call
  // becomes a message to the GUI. The turn's reads come one right after the
  // other, so nothing waits longer for it; the gathered data always comes
  // before the channel's other events.
  size_t gather = 0;
};

// A connection the server opens for a remote forward ("forwarded-tcpip"),
// not yet answered: `port` is the server port it arrived on. Answered once,
// on the owner thread, by accept_forwarded or refuse_forwarded.
struct ForwardedOpen {
  uint64_t id = 0;
  uint32_t port = 0;
};

// Where a "direct-tcpip" channel goes, and for whom (the originator is
// shown to the server only).
struct DirectTarget {
  std::string host;
  uint16_t port = 0;
  std::string originator;
  uint16_t originator_port = 0;
};

class ConnectionUse;

// What call() yields for f's result: the value, or std::monostate for void.
template <class R>
using CallValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

class Connection {
 public:
  // Resolves host, connects over TCP, runs the handshake and checks the
  // server's key with `peer`, all on the new owner thread. The error side
  // is the text to show (a library or system text, "Unknown server key", or
  // "Connection timeout" when ClientConfig::establish_timeout passed).
  // Cancelled, it fails at once (the handshake's socket is shut down).
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> open(Peer peer, ClientConfig config,
                                                                          std::string username);
  // The same over an already connected stream socket, which it takes over
  // (the target end of a jump-host tunnel).
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> open_over(Peer peer,
                                                                               ClientConfig config,
                                                                               std::string username, int fd);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Peer& peer() const { return peer_; }

  // Runs f(session) on the owner thread, the session in non-blocking mode:
  // f must not wait for the server. The result is absent when the
  // connection had ended before f could run. An exception thrown by f
  // reaches the awaiting coroutine. Cancelling the wait, or calling from a
  // coroutine already cancelled, aborts the connection (see call_async).
  template <class F>
  auto call(F f) -> boost::asio::awaitable<std::optional<CallValue<std::invoke_result_t<F, ssh_session>>>> {
    return call_in(std::move(f), false);
  }
  // The same in blocking mode, for a sign-in: f may wait for the server.
  template <class F>
  auto call_waiting(F f) -> boost::asio::awaitable<std::optional<CallValue<std::invoke_result_t<F, ssh_session>>>> {
    return call_in(std::move(f), true);
  }
  // Runs f(session, reply) on the owner thread, where it starts work that
  // waits for the server (open_channel, request); the call completes with
  // what `reply` is given, once, later in the loop. f must see to it that
  // reply is called however the work ends (steppers hear the connection's
  // end). Absent when the connection had ended before f could run.
  // Cancelling the wait, or calling from a coroutine already cancelled,
  // aborts the connection: the work may be waiting on the server, and the
  // call then completes as the work fails.
  template <class T, class F>
  boost::asio::awaitable<std::optional<T>> call_async(F f);
  // Queues f(session) for the owner thread and returns at once; f gets
  // nullptr when the connection has ended. Jobs run in the order queued.
  // While the connection ends they still queue, and the end runs them on
  // the owner thread, never beside the ChannelEvents it calls; after it,
  // f runs at once on the caller's thread.
  void submit(std::function<void(ssh_session)> f) { post(std::move(f)); }
  // Like call, for plain threads: waits for the answer. Never call it from
  // the owner thread.
  template <class F>
  auto call_blocking(F f) -> std::optional<CallValue<std::invoke_result_t<F, ssh_session>>>;

  // ---- owner thread only ----
  // Takes the channel over: its events go to `events`, and it is freed when
  // it closes, when close_channel is called, or when the connection ends.
  void watch_channel(ssh_channel channel, ChannelEvents events);
  // Queues bytes for a watched channel; sent as the window allows. False
  // when the channel is not watched (any more): nothing was queued.
  bool write(ssh_channel channel, std::span<const uint8_t> bytes);
  // Sends end-of-file once the queued bytes are out.
  void send_eof(ssh_channel channel);
  // Closes and frees a watched channel (its `close` event is not called).
  void close_channel(ssh_channel channel);
  // Joins a channel and a stream socket: what arrives on one is written to
  // the other, each direction ending with its peer's end of file. Takes over
  // both; they are closed when either side fails or both directions ended.
  // `first` goes to the socket before anything from the channel.
  void pump(ssh_channel channel, int fd, std::vector<uint8_t> first = {});
  // Polls `fd` beside the connection: `readable` runs in each turn after
  // poll found it readable or hung up (and in the first turn), until
  // unwatch_socket; once the connection ends, `ended` runs instead. The
  // descriptor stays the caller's. Either may call unwatch_socket, watch
  // other sockets and open_forward.
  void watch_socket(int fd, std::function<void()> readable, std::function<void()> ended);
  void unwatch_socket(int fd);
  // Hands every "forwarded-tcpip" open of the server to `f`, replacing an
  // earlier handler. Until a handler is set such opens are never looked at:
  // looking needs a poll of its own on every turn of the loop, which only
  // connections with remote forwards pay for.
  void serve_forwarded(std::function<void(Connection&, ForwardedOpen)> f);
  // Accepts a pending forwarded open and pumps it to `fd` (taken over).
  void accept_forwarded(uint64_t id, int fd);
  // Refuses it with "administratively prohibited", the one refusal libssh
  // can send.
  void refuse_forwarded(uint64_t id);
  // Keepalives start once the connection is signed in; before that a server
  // may treat them as a protocol error.
  void start_keepalive() { global_.start_keepalive(); }
  // Opens a new channel without holding up the rest of the connection:
  // `open` is libssh's opening call on it (ssh_channel_open_session, ...),
  // made again while it answers SSH_AGAIN. `opened` hears the open channel,
  // now the caller's, or why it did not open: libssh's text, that the server
  // did not answer within ClientConfig::request_timeout, or "connection
  // closed".
  void open_channel(std::function<int(ssh_channel)> open, std::function<void(Result<ssh_channel>)> opened);
  // Makes `steps` (channel requests that want a reply) on a watched channel
  // one after another, each in the same way; `done` hears the outcome as
  // open_channel's `opened` does. No other request may be made on the
  // channel meanwhile: libssh keeps one pending request per channel.
  void request(ssh_channel channel, std::vector<Step> steps, std::function<void(Result<void>)> done);

  // ---- any thread ----
  // Queues a global request. `step` is called on the owner thread, again and
  // again while it answers SSH_AGAIN (libssh's non-blocking contract, e.g.
  // ssh_channel_listen_forward with the same arguments each time).
  boost::asio::awaitable<std::optional<GlobalReply>> global_request(std::function<int(ssh_session)> step);

  // Opens a "direct-tcpip" channel to `target` and, once the server has
  // confirmed it, pumps it to `fd` (as pump does, with `first`); returns at
  // once. While the server connects onward the connection's other channels
  // go on. `opened` hears the outcome on the owner thread (on the caller's
  // when the connection has already ended): the error is libssh's text, or
  // "connection closed", and `fd` then stays with it. It must not wait.
  // Until then the opening is a use of the connection (see ConnectionUse),
  // so the caller must hold one only while calling.
  void open_forward(DirectTarget target, int fd, std::vector<uint8_t> first,
                    std::function<void(Result<void>)> opened);
  // How many channels that open_forward opened are still carried.
  unsigned carried() const { return carried_.load(); }

  bool is_closed() const { return closed_.load(); }
  // `f` runs once on the owner thread when the connection has ended, its
  // goodbye sent and its socket closed (at once, on the caller's thread, when
  // all that has already happened). It must not wait for a handle of this
  // connection to be released.
  void on_closed(std::function<void()> f);
  // Sends the disconnect message ("User disconnect") and ends the owner
  // thread; waits for neither. `last` (such as a shell's end of file) runs
  // on the owner thread just before the goodbye, waiting on a peer that
  // stopped reading no longer than the goodbye does. Later calls only run
  // their `last`, with nullptr once the connection has ended.
  void disconnect(std::function<void(ssh_session)> last = {});
  // Ends the connection at once, from any thread and without a goodbye: its
  // socket is shut down, so that whatever the owner thread waits for on the
  // server (the handshake, a sign-in, a reply) fails at once, and the
  // connection ends as if the server had dropped it. A release that follows
  // waits for nothing.
  void abort();

 private:
  friend class ConnectionUse;
  struct Job {
    std::function<void(ssh_session)> run;  // called with nullptr when the connection has ended
    bool waits = false;                    // runs with the session in blocking mode
  };
  struct Cut;
  struct ChannelEntry;
  struct Watch;

  Connection(Peer peer, ClientConfig config, std::string username);
  using Clock = std::chrono::steady_clock;
  static boost::asio::awaitable<Result<std::shared_ptr<Connection>>> start(std::shared_ptr<Connection> core, int fd,
                                                                           Clock::time_point deadline);
  void run(int fd, Clock::time_point deadline, std::function<void(Result<void>)> established);
  // Aborts the connection when the operation that `handler` completes is
  // cancelled, and at once when `cancelled` says the awaiting coroutine
  // already was.
  template <class Handler>
  void abort_on_cancel(Handler& handler, boost::asio::cancellation_type cancelled);
  static void cut_now(Cut& cut);
  Result<void> establish(int fd, Clock::time_point deadline);
  void loop();
  void run_jobs(std::deque<Job>& jobs, bool stop);
  // How long the loop's poll may wait: until the next keepalive or time limit.
  int wait_ms() const;
  void pass_on_ended_sockets();
  void finish();
  void fail_jobs(bool last);
  void say_goodbye();
  void post(std::function<void(ssh_session)> job, bool waits = false);
  template <class F>
  auto call_in(F f, bool waits) -> boost::asio::awaitable<std::optional<CallValue<std::invoke_result_t<F, ssh_session>>>>;
  bool on_owner_thread() const { return std::this_thread::get_id() == owner_id_; }
  ChannelEntry* entry_of(ssh_channel channel);
  // TCP_CORK for the rest of the turn, set at its first write; uncork()
  // at the turn's end sends what is left.
  void cork();
  void uncork();
  void service_channels();
  // A channel's data, from a read of the session or of a window grant.
  void take_data(ChannelEntry& e, std::span<const uint8_t> bytes, bool is_stderr);
  // Hands each channel what was gathered for it (ChannelEvents::gather).
  void pass_on_gathered();
  void pass_on_gathered(ChannelEntry& e);
  bool service_pump(ChannelEntry& e);
  // Lets the server send up to the configured window beyond what we hold.
  void grant_window(ChannelEntry& e);
  void service_watches();
  void service_steppers();
  void service_messages();
  bool socket_has_room() const;
  // Has the loop's poll wake once the socket has room again, or no more.
  void await_room(bool waiting);
  void drop_entry(std::list<ChannelEntry>::iterator it, bool tell);

  static int on_wake(socket_t fd, int revents, void* self);
  static int on_watched(socket_t fd, int revents, void* watch);
  static int on_room(socket_t fd, int revents, void* self);
  static int on_exit(socket_t fd, int revents, void* self);
  static int on_channel_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* entry);
  static void on_channel_eof(ssh_session, ssh_channel, void* entry);
  static void on_channel_close(ssh_session, ssh_channel, void* entry);
  static void on_channel_exit_status(ssh_session, ssh_channel, int status, void* entry);
  static void on_channel_exit_signal(ssh_session, ssh_channel, const char* signal, int core, const char* errmsg,
                                     const char* lang, void* entry);

  const Peer peer_;
  const ClientConfig config_;
  const std::string username_;

  // Owner-thread state.
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  int tcp_fd_ = -1;  // the session's socket when it is TCP (libssh closes it)
  bool corked_ = false;
  bool awaiting_room_ = false;  // the poll watches the socket for room
  // Where a window grant's read puts what libssh hands back (see
  // grant_window); its pages are touched only when that happens.
  std::unique_ptr<uint8_t[]> grant_scratch_;
  bool grant_due_ = false;  // a channel has taken enough for a grant this turn
  std::thread::id owner_id_;
  std::list<ChannelEntry> channels_;
  // The channels with data gathered this turn.
  std::vector<ChannelEntry*> gathering_;
  uint64_t channel_count_ = 0;
  GlobalRequests global_;
  Steppers steppers_;
  std::list<Watch> watches_;
  std::function<void(Connection&, ForwardedOpen)> forwarded_handler_;
  std::map<uint64_t, ssh_message> pending_forwarded_;
  uint64_t forwarded_count_ = 0;

  // Shared with other threads.
  mutable std::mutex mutex_;
  std::deque<Job> jobs_;
  std::vector<std::function<void()>> closed_callbacks_;
  bool stop_ = false;
  // The owner thread no longer takes jobs: its end has run every job and
  // told every owner of it. Jobs posted from then on run on their caller's
  // thread.
  bool ended_ = false;
  bool closed_callbacks_ran_ = false;  // the connection and its socket are closed
  int wake_fd_ = -1;
  std::atomic<bool> closed_{false};
  std::atomic<unsigned> carried_{0};
  std::atomic<unsigned> uses_{0};  // the ConnectionUses held
  // Shared with the cancellation handlers, which may outlive the connection.
  const std::shared_ptr<Cut> cut_;
  std::thread thread_;
};

template <class Handler>
void Connection::abort_on_cancel(Handler& handler, boost::asio::cancellation_type cancelled) {
  if (cancelled != boost::asio::cancellation_type::none) cut_now(*cut_);
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.assign([cut = cut_](boost::asio::cancellation_type) { cut_now(*cut); });
}

template <class F>
auto Connection::call_in(F f, bool waits)
    -> boost::asio::awaitable<std::optional<CallValue<std::invoke_result_t<F, ssh_session>>>> {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F, ssh_session>;
  using Value = CallValue<R>;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const asio::cancellation_type cancelled = state.cancelled();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                          void(std::exception_ptr, std::optional<Value>)>(
      [this, cancelled, waits](auto handler, F fn) {
        abort_on_cancel(handler, cancelled);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto job = [h, fn = std::move(fn)](ssh_session session) mutable {
          std::exception_ptr ex;
          std::optional<Value> value;
          if (session) {
            try {
              if constexpr (std::is_void_v<R>) {
                fn(session);
                value.emplace();
              } else {
                value.emplace(fn(session));
              }
            } catch (...) {
              ex = caught_exception();
            }
          }
          auto exec = asio::get_associated_executor(*h);
          asio::post(exec, [h, ex, value = std::move(value)]() mutable { (*h)(ex, std::move(value)); });
        };
        post(std::move(job), waits);
      },
      asio::use_awaitable, std::move(f));
}

template <class T, class F>
boost::asio::awaitable<std::optional<T>> Connection::call_async(F f) {
  namespace asio = boost::asio;
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const asio::cancellation_type cancelled = state.cancelled();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(
      [this, cancelled](auto handler, F fn) {
        abort_on_cancel(handler, cancelled);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto complete = [h](std::optional<T> value) {
          auto exec = asio::get_associated_executor(*h);
          asio::post(exec, [h, value = std::move(value)]() mutable { (*h)(std::move(value)); });
        };
        post([complete, fn = std::move(fn)](ssh_session session) mutable {
          if (!session) return complete(std::nullopt);
          fn(session, std::function<void(T)>([complete](T value) { complete(std::move(value)); }));
        });
      },
      asio::use_awaitable, std::move(f));
}

template <class F>
auto Connection::call_blocking(F f) -> std::optional<CallValue<std::invoke_result_t<F, ssh_session>>> {
  using R = std::invoke_result_t<F, ssh_session>;
  using Value = CallValue<R>;
  auto promise = std::make_shared<std::promise<std::optional<Value>>>();
  auto future = promise->get_future();
  post([promise, fn = std::move(f)](ssh_session session) mutable {
    if (!session) return promise->set_value(std::nullopt);
    try {
      if constexpr (std::is_void_v<R>) {
        fn(session);
        promise->set_value(Value{});
      } else {
        promise->set_value(fn(session));
      }
    } catch (...) {
      promise->set_exception(caught_exception());
    }
  });
  return future.get();
}

// A use of a connection that leaves it shared: a forward's listener and each
// connection it is still opening, a command being run, an SFTP session, a
// remote forward being requested. A remote forward needs the connection to
// itself, so the connection counts these uses; the copies of its handle that
// come and go with every call say nothing about who uses it.
class ConnectionUse {
 public:
  ConnectionUse() = default;
  // A shared use, always granted (none without a connection).
  explicit ConnectionUse(std::shared_ptr<Connection> connection);
  // The only use: absent while any other is held or a channel that
  // open_forward opened is still carried.
  static std::optional<ConnectionUse> exclusive(std::shared_ptr<Connection> connection);
  ConnectionUse(ConnectionUse&& other) noexcept : connection_(std::move(other.connection_)) {}
  ConnectionUse& operator=(ConnectionUse&& other) noexcept;
  ~ConnectionUse() { end(); }

  const std::shared_ptr<Connection>& connection() const { return connection_; }
  Connection* operator->() const { return connection_.get(); }
  Connection& operator*() const { return *connection_; }
  explicit operator bool() const { return static_cast<bool>(connection_); }
  // Ends the use; the handle stays with the caller.
  std::shared_ptr<Connection> release();

 private:
  void end();
  std::shared_ptr<Connection> connection_;
};

}  // namespace korvane::ssh
