#include "ssh/connection.h"

#include <libssh/server.h>  // the replies to channel opens the server asks for, which clients use too

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>

#include "log.h"
#include "net/tcp_connect.h"
#include "ssh/gathered_data.h"
#include "ssh/identification.h"
#include "ssh/pump.h"
#include "util/byte_queue.h"
#include "util/fd.h"
#include "util/files.h"
#include "util/handed_output.h"
#include "util/heap.h"
#include "util/process_wide.h"

namespace korvane::ssh {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLibraryTarget = "korvane_core::ssh::libssh";
constexpr size_t kChunk = 32768;
// How long the goodbye, and the jobs that come with it, wait for a peer
// that stopped reading.
constexpr long kGoodbyeGraceSeconds = 2;
// What the polls that follow the first of a turn may read while the
// server's data keeps coming (each reads at most libssh's few kilobytes).
// A server that sends faster than we read queues the rest in its own
// buffer, and OpenSSH's grows by copying: with many channels echoing at
// once it would spend seconds doing nothing else.
constexpr uint64_t kReadPerTurn = uint64_t{1} << 20;
// Channel bytes handed to libssh in one turn. Without a bound a burst of
// channels hands over all their queues at once (tens of MiB), which the
// server then takes in with its window adjustments and replies stuck
// behind them, and which cost it a long while to take in.
constexpr size_t kTurnBudget = size_t{1} << 20;
// A channel's window is granted again once this part of it has been taken:
// often enough that a steady download keeps nearly the whole window in
// flight, seldom enough that the adjustments cost nothing.
constexpr size_t kGrantSteps = 8;

// libssh's limit for each wait inside a blocking call.
void set_timeout(ssh_session session, long seconds) { ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &seconds); }

// libssh's own records go through our filter under a target of their own.
void library_log(int priority, const char*, const char* text, void*) {
  log::Level level = priority <= SSH_LOG_WARN ? log::Level::Warn
                     : priority == SSH_LOG_INFO ? log::Level::Debug
                                                : log::Level::Trace;
  log::event(level, kLibraryTarget, "{}", text ? text : "");
}

int library_verbosity() {
  auto level = log::max_level();
  if (!level || !log::enabled(*level, kLibraryTarget)) return SSH_LOG_NOLOG;
  switch (*level) {
    case log::Level::Trace:
      return SSH_LOG_PACKET;
    case log::Level::Debug:
      return SSH_LOG_INFO;
    case log::Level::Info:
    case log::Level::Warn:
    case log::Level::Error:
      return SSH_LOG_WARN;
    case log::Level::Off:
      break;
  }
  return SSH_LOG_NOLOG;
}

// libssh 0.10 has no call that takes back a descriptor handed over with
// SSH_OPTIONS_FD: given an invalid one, ssh_options_set forgets the
// descriptor it held, and then refuses the value as an invalid argument,
// which it logs as a warning. That refusal is expected here and kept out of
// the log.
void forget_handed_over_socket(ssh_session session) {
  const int level = ssh_get_log_level();
  ssh_set_log_level(SSH_LOG_NOLOG);
  socket_t none = SSH_INVALID_SOCKET;
  ssh_options_set(session, SSH_OPTIONS_FD, &none);
  ssh_set_log_level(level);
}

// Whether ssh_connect put `fd` into the session's socket, which it does
// before anything but its option checks can fail: libssh still holds it, or
// closed it on an error, which leaves the session in its error state.
bool socket_taken(ssh_session session, int fd) {
  return ssh_get_fd(session) == fd || (ssh_get_status(session) & SSH_CLOSED_ERROR) != 0;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

// A failed connect in the words it has always had: the resolver's own, the
// system's with its number, "Connection timeout" past the limit.
std::string connect_error_text(const boost::system::error_code& ec) {
  if (ec == asio::error::timed_out) return "Connection timeout";
  if (ec == asio::error::host_not_found || ec == asio::error::no_data) return "could not resolve to any address";
  if (ec == asio::error::host_not_found_try_again) return gai_strerror(EAI_AGAIN);
  if (ec == asio::error::no_recovery) return gai_strerror(EAI_FAIL);
  if (ec == asio::error::service_not_found) return gai_strerror(EAI_SERVICE);
  if (ec == asio::error::socket_type_not_supported) return gai_strerror(EAI_SOCKTYPE);
  if (ec.category() == boost::system::system_category()) return files::os_error(ec.value());
  return ec.message();
}

// OpenSSL frees its state in an exit handler while owner threads still run:
// they are never joined at exit (util/process_wide.h says why). A packet
// sent after that, such as a window adjustment for a shell that is still
// printing, would crash the exiting process. So a handler of our own,
// registered once a handshake has set OpenSSL up and therefore run before
// OpenSSL's, wakes every owner thread and waits a moment for each to stop
// short of its next use of libssh. A stopped thread waits for the process
// to end.
class ExitGate {
 public:
  // Whether owner threads must stop; the eventfd is readable from then on.
  bool closing() const { return closing_.load(); }
  // The eventfd, made by the first connection that can have it: -1 (errno
  // set) while the process is at its limit of open files, so that the gate
  // is not left without one for good.
  int wake_fd() {
    std::lock_guard lock(mutex_);
    if (wake_fd_ < 0) wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return wake_fd_;
  }
  // An owner thread counts from its start until it ends or stops here.
  void enter() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --running_;
    stopped_.notify_all();
  }
  [[noreturn]] void stop_here() {
    leave();
    for (;;) ::pause();
  }
  void close_at_exit() {
    std::call_once(registered_, [] { std::atexit([] { process_wide<ExitGate>().close(); }); });
  }

 private:
  void close() {
    closing_.store(true);
    std::unique_lock lock(mutex_);
    uint64_t one = 1;
    if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0) {
      // Already readable.
    }
    // A thread inside a long blocking call is not waited for to its end.
    stopped_.wait_for(lock, std::chrono::seconds(2), [this] { return running_ == 0; });
  }

  int wake_fd_ = -1;
  std::atomic<bool> closing_{false};
  std::once_flag registered_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  unsigned running_ = 0;
};

ExitGate& exit_gate() { return process_wide<ExitGate>(); }

}  // namespace

// A descriptor of the connection's own for its socket: libssh closes its
// descriptor when the connection fails, and the number may then name another
// file, while this one names the socket until the connection has ended.
struct Connection::Cut {
  std::mutex mutex;
  UniqueFd socket;
};

void Connection::cut_now(Cut& cut) {
  std::lock_guard lock(cut.mutex);
  if (cut.socket) ::shutdown(cut.socket.get(), SHUT_RDWR);
}

void Connection::abort() { cut_now(*cut_); }

struct Connection::ChannelEntry {
  Connection* conn = nullptr;
  uint64_t id = 0;  // names the channel in the log
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  ChannelEvents events;
  ByteQueue out;  // waiting for the peer's window
  Sending sending = Sending::Open;
  Receiving receiving = Receiving::Open;
  std::optional<Pump> pump;  // the socket the channel is joined to
  bool carried = false;      // opened by open_forward, counted in carried_
  // Channel data taken since the window was last granted; a fresh channel
  // is granted its window at its first service.
  size_t taken = 0;
  bool granted = false;
  // Data read this turn for a consumer that takes it a turn at a time
  // (ChannelEvents::gather); `listed` once in the turn's list.
  std::optional<GatheredData> gathered;
  bool listed = false;

  void move_to(Sending to) { advance(sending, to, id, "sending"); }
  void unqueued(size_t n) {
    if (n > 0 && events.unqueued) events.unqueued(n);
  }
  void move_to(Receiving to) { advance(receiving, to, id, "receiving"); }
  // A watched channel that the peer closed hears of nothing more and is
  // freed by the loop (libssh still holds it during the callback); a pump
  // first passes on to its socket what the peer sent before.
  bool finished() const { return receiving == Receiving::Closed && !pump; }
};

// A socket polled for someone else; `gone` once unwatched, erased after the
// turn's callbacks.
struct Connection::Watch {
  int fd = -1;
  bool ready = true;  // it may be readable before its first poll
  bool gone = false;
  std::function<void()> readable;
  std::function<void()> ended;
};

Connection::Connection(Peer peer, ClientConfig config, std::string username)
    : peer_(std::move(peer)),
      config_(config),
      username_(std::move(username)),
      global_(config_, peer_.host),
      steppers_(config_.request_timeout),
      cut_(std::make_shared<Cut>()) {}

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::open(Peer peer, ClientConfig config,
                                                                      std::string username) {
  auto deadline = Clock::now() + config.establish_timeout;
  auto connected = co_await net::tcp_connect(peer.host, peer.port, config.establish_timeout);
  if (!connected) co_return Err{connect_error_text(connected.error())};
  int fd = connected->release();
  std::shared_ptr<Connection> conn(new Connection(std::move(peer), config, std::move(username)));
  co_return co_await start(std::move(conn), fd, deadline);
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::open_over(Peer peer, ClientConfig config,
                                                                           std::string username, int fd) {
  auto deadline = Clock::now() + config.establish_timeout;
  std::shared_ptr<Connection> conn(new Connection(std::move(peer), config, std::move(username)));
  co_return co_await start(std::move(conn), fd, deadline);
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::start(std::shared_ptr<Connection> conn, int fd,
                                                                       Clock::time_point deadline) {
  // The owner thread holds the connection until its loop ends; callers get a
  // handle whose release asks the thread to disconnect and waits for its
  // goodbye (at most a short grace on a stuck peer), so a connection closes
  // once nothing holds it and no thread of its outlives its last holder.
  conn->cut_->socket.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  const asio::cancellation_type cancelled = state.cancelled();
  Result<void> established = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<void>)>(
      [&](auto handler) {
        conn->abort_on_cancel(handler, cancelled);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        // A connect that fails at once can report before the new thread is
        // stored in thread_, and the caller resumed by that report joins
        // thread_: the thread starts its work only once it is stored.
        auto stored = std::make_shared<std::promise<void>>();
        std::shared_future<void> thread_stored = stored->get_future().share();
        conn->thread_ = std::thread([conn, h, fd, deadline, thread_stored]() mutable {
          thread_stored.wait();
          conn->run(fd, deadline, [h](Result<void> r) {
            auto exec = asio::get_associated_executor(*h);
            asio::post(exec, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
          });
          conn.reset();
          heap::give_back_thread_top();
        });
        stored->set_value();
      },
      asio::use_awaitable);
  if (!established.ok()) {
    conn->thread_.join();  // already past its cleanup
    co_return Err{std::move(established.error())};
  }
  Connection* raw = conn.get();
  co_return std::shared_ptr<Connection>(raw, [conn = std::move(conn)](Connection*) {
    conn->disconnect();
    if (exit_gate().closing()) return;  // its thread has stopped for good
    // Joined rather than merely awaited: the thread's own exit handlers
    // (OpenSSL's per-thread state among them) must not outlive the holder.
    if (!conn->on_owner_thread() && conn->thread_.joinable()) conn->thread_.join();
  });
}

Connection::~Connection() {
  // The last holder is the owner thread itself as it ends, or a holder just
  // after it ended.
  if (!thread_.joinable()) return;
  if (on_owner_thread() || exit_gate().closing()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Connection::run(int fd, Clock::time_point deadline, std::function<void(Result<void>)> established) {
  owner_id_ = std::this_thread::get_id();
  // libssh keeps its log callback and level per thread, and every libssh
  // call of the connection is made on this one.
  ssh_set_log_callback(library_log);
  ssh_set_log_level(library_verbosity());
  exit_gate().enter();
  if (exit_gate().closing()) exit_gate().stop_here();
  auto result = establish(fd, deadline);
  if (!result.ok()) {
    // Cleaned up before the opener hears of it, so nothing runs on after.
    finish();
    exit_gate().leave();
    established(std::move(result));
    return;
  }
  established(std::move(result));
  loop();
  finish();
  exit_gate().leave();
}


Result<void> Connection::establish(int fd, Clock::time_point deadline) {
  // Ours to close until ssh_connect puts it into libssh's socket.
  UniqueFd held(fd);
  // The loop's wake-ups need descriptors of their own; a process at its
  // limit of open files has none, and the system's text says so.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0 || exit_gate().wake_fd() < 0) return Err{files::os_error(errno)};
  session_ = ssh_new();
  if (!session_) return Err{"out of resources"};
  // Only this call's settings count: no configuration file, no OpenSSH
  // known_hosts (our own check below decides about the host key).
  bool no = false;
  ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(session_, SSH_OPTIONS_USER, username_.c_str());
  ssh_options_set(session_, SSH_OPTIONS_REKEY_DATA, &config_.rekey_bytes);
  ssh_options_set(session_, SSH_OPTIONS_REKEY_TIME, &config_.rekey_seconds);
  int verbosity = library_verbosity();
  ssh_options_set(session_, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);

  // Each packet leaves at once rather than waiting, up to a delayed
  // acknowledgement, behind an unacknowledged one: keys, command requests and
  // the opening of short forwarded connections are small packets. A tunnel
  // to a jump host is no TCP socket and needs neither this nor corking.
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) tcp_fd_ = fd;
  ssh_options_set(session_, SSH_OPTIONS_FD, &fd);
  if (auto skipped = skip_lines_before_identification(fd, deadline); !skipped.ok()) return skipped;
  set_timeout(session_, std::max(1, (remaining_ms(deadline) + 999) / 1000));
  ssh_set_blocking(session_, 1);
  int connected = ssh_connect(session_);
  if (socket_taken(session_, fd)) held.release();  // say_goodbye() makes it libssh's alone
  if (connected != SSH_OK) {
    if (Clock::now() >= deadline) return Err{"Connection timeout"};
    return Err{std::string(ssh_get_error(session_))};
  }
  // libssh makes the socket blocking once connected, then writes only after
  // poll found room, but all it holds at once: one send to a peer that
  // stopped reading would hold this thread for as long as TCP keeps trying,
  // past every time limit (the goodbye's grace among them), and with it
  // whoever releases the connection. Non-blocking, the send takes what fits
  // and libssh waits for room with poll, within its limits.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (auto checked = peer_.check_server_key(session_); !checked.ok()) return checked;

  set_timeout(session_, static_cast<long>(config_.request_timeout.count()));
  event_ = ssh_event_new();
  if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK ||
      ssh_event_add_fd(event_, wake_fd_, POLLIN, &Connection::on_wake, this) != SSH_OK ||
      ssh_event_add_fd(event_, exit_gate().wake_fd(), POLLIN, &Connection::on_exit, this) != SSH_OK) {
    return Err{"out of resources"};
  }
  exit_gate().close_at_exit();
  global_.count_received(session_);
  ssh_set_blocking(session_, 0);
  return {};
}

// Left readable: every later poll returns at once, and the loop stops.
int Connection::on_exit(socket_t, int, void*) { return 0; }

int Connection::on_wake(socket_t fd, int, void*) {
  uint64_t count;
  while (::read(fd, &count, sizeof count) > 0) {
  }
  return 0;
}

void Connection::post(std::function<void(ssh_session)> job, bool waits) {
  {
    std::lock_guard lock(mutex_);
    if (!ended_) {
      jobs_.push_back(Job{std::move(job), waits});
      uint64_t one = 1;
      if (::write(wake_fd_, &one, sizeof one) < 0) {
        // The counter is already non-zero: the loop wakes anyway.
      }
      return;
    }
  }
  job(nullptr);
}

void Connection::loop() {
  for (;;) {
    if (exit_gate().closing()) exit_gate().stop_here();
    std::deque<Job> jobs;
    bool stop;
    {
      std::lock_guard lock(mutex_);
      jobs.swap(jobs_);
      stop = stop_;
    }
    if (!jobs.empty()) {
      // libssh polls every watched descriptor while a job waits for the
      // server, and a socket with room would have it poll on at once.
      await_room(false);
      run_jobs(jobs, stop);
      // Gone before the poll below: a finished job must not keep what it
      // captured (a caller's handle among them) until the next wake-up, or
      // the last handle is released here and nobody joins this thread.
      jobs.clear();
      if (closed_.load()) return;
    }
    if (stop) {
      pass_on_ended_sockets();
      return;  // finish() says goodbye
    }
    // What the turn writes leaves in full segments, its tail when the turn
    // ends, rather than a segment per packet. The socket is corked at the
    // turn's first write of channel traffic, so a turn that only moves
    // incoming data costs no socket option calls.
    service_watches();
    service_steppers();
    service_channels();
    if (!global_.service_keepalive()) closed_.store(true);
    global_.service(session_);
    service_messages();
    uncork();
    if (!ssh_is_connected(session_) || closed_.load()) return;

    // What the jobs and services read (a window grant's read among them)
    // goes on before the wait.
    pass_on_gathered();
    // libssh polls the wake descriptor too whenever it waits inside a call
    // above, and may have drained a wake-up meant for a job posted meanwhile.
    {
      std::lock_guard lock(mutex_);
      if (!jobs_.empty() || stop_) continue;
    }
    if (ssh_event_dopoll(event_, wait_ms()) == SSH_ERROR && !ssh_is_connected(session_)) return;
    // libssh reads the socket a few kilobytes per wake-up. While the
    // server's data keeps coming it reads on before the next turn, so that
    // the turn's own costs (each channel's service, the pumps' socket calls)
    // come once for a batch rather than for every few kilobytes. Only what
    // the session read counts, as libssh's byte count shows without a
    // system call of its own: a pump's socket that stays readable waits for
    // the turn, and the first poll that reads nothing ends the batch.
    for (const uint64_t start = global_.received(); global_.received() - start < kReadPerTurn;) {
      const uint64_t before = global_.received();
      int rc = ssh_event_dopoll(event_, 0);
      if (rc == SSH_ERROR && !ssh_is_connected(session_)) return;
      if (rc != SSH_OK || global_.received() == before || grant_due_) break;
    }
    // The batch's data goes on now, before the next turn's services.
    pass_on_gathered();
    HandedOutput::of_this_thread().settle(Clock::now());
  }
}

// A job that waits for the server does so in blocking mode, so the
// keepalive's bound is kept between jobs and by them: a job waits no longer
// than the server has left before the connection is dropped, and once it
// is, the jobs still queued hear that the connection ended instead of each
// waiting out its own time limit on a server that went silent.
void Connection::run_jobs(std::deque<Job>& jobs, bool stop) {
  for (auto& job : jobs) {
    if (!closed_.load() && !global_.service_keepalive()) closed_.store(true);
    if (closed_.load()) {
      job.run(nullptr);
      continue;
    }
    if (!job.waits) {
      job.run(session_);
      continue;
    }
    auto limit = stop ? std::chrono::seconds(kGoodbyeGraceSeconds) : config_.request_timeout;
    if (auto left = global_.time_left()) {
      limit = std::clamp(std::chrono::ceil<std::chrono::seconds>(*left), std::chrono::seconds(1), limit);
    }
    set_timeout(session_, static_cast<long>(limit.count()));
    ssh_set_blocking(session_, 1);
    const auto began = Clock::now();
    job.run(session_);
    global_.waited(began);
    ssh_set_blocking(session_, 0);
  }
}

int Connection::wait_ms() const {
  if (steppers_.has_fresh()) return 0;
  int wait = global_.wait_ms();
  if (auto deadline = steppers_.next_deadline()) {
    // Woken just past it, so that the turn finds the limit run out.
    int left = remaining_ms(*deadline) + 1;
    wait = wait < 0 ? left : std::min(wait, left);
  }
  return HandedOutput::of_this_thread().wait_ms(wait, Clock::now());
}

// Before the goodbye, what the sockets joined to channels hold goes on. A
// channel whose socket has ended, such as the tunnel of a session through
// this jump host that has just written its own goodbye into it, is given
// the goodbye's grace to be closed by the server: a server drops what it
// had not yet passed on when our goodbye comes. Channels whose sockets go
// on are not waited for.
void Connection::pass_on_ended_sockets() {
  const auto deadline = Clock::now() + std::chrono::seconds(kGoodbyeGraceSeconds);
  for (;;) {
    // Twice: a socket's last bytes, then its end of file.
    for (int pass = 0; pass < 2; ++pass) {
      for (auto& e : channels_) {
        if (e.pump) e.pump->readable();
      }
      service_channels();
    }
    uncork();  // what the passes wrote goes out while they wait
    bool waiting = std::any_of(channels_.begin(), channels_.end(),
                               [](const ChannelEntry& e) { return e.pump && e.sending >= Sending::EofSent; });
    if (!waiting || !ssh_is_connected(session_) || Clock::now() >= deadline) return;
    if (ssh_event_dopoll(event_, std::min(100, remaining_ms(deadline))) == SSH_ERROR && !ssh_is_connected(session_)) {
      return;
    }
  }
}

void Connection::cork() {
  if (corked_ || tcp_fd_ < 0) return;
  int one = 1;
  corked_ = ::setsockopt(tcp_fd_, IPPROTO_TCP, TCP_CORK, &one, sizeof one) == 0;
}

void Connection::uncork() {
  if (!corked_) return;
  int zero = 0;
  ::setsockopt(tcp_fd_, IPPROTO_TCP, TCP_CORK, &zero, sizeof zero);
  corked_ = false;
}

// Runs every queued job with no session, and those queued meanwhile (by
// the jobs themselves, or by other threads), until none is left. `last`
// then stops the taking of jobs in the same step under the lock, so that
// none is left behind and a job posted later, which runs on its caller's
// thread, never runs beside one of these or beside the end's callbacks.
void Connection::fail_jobs(bool last) {
  for (;;) {
    std::deque<Job> jobs;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) {
        if (last) ended_ = true;
        return;
      }
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job.run(nullptr);
  }
}

void Connection::finish() {
  closed_.store(true);
  // Jobs still queue while the end tells the owners of channels, requests
  // and sockets: an owner's job (a client's release) and its channel's
  // connection_lost share the owner's state, so neither may run on another
  // thread while the other runs here. Those queued so far run first.
  fail_jobs(false);
  // Before the channels are dropped, so that a request's caller still finds
  // its channel to close.
  steppers_.fail_all();
  pass_on_gathered();
  for (auto it = channels_.begin(); it != channels_.end();) {
    auto next = std::next(it);
    if (!it->finished() && it->events.connection_lost) it->events.connection_lost();
    drop_entry(it, false);
    it = next;
  }
  for (auto& w : watches_) {
    if (w.gone) continue;
    if (event_) ssh_event_remove_fd(event_, w.fd);
    w.gone = true;
    w.ended();
  }
  watches_.clear();
  global_.fail_all();
  for (auto& [id, message] : pending_forwarded_) ssh_message_free(message);
  pending_forwarded_.clear();
  forwarded_handler_ = nullptr;
  // Nothing of the owners' runs here from now on: what comes next is the
  // session's own, and a job posted meanwhile, which gets no session, need
  // not wait for the goodbye on a peer that stopped reading.
  fail_jobs(true);
  // libssh frees the session's channels with the goodbye, so ours went
  // first. A session that never connected, or whose connection failed,
  // has its socket closed by ssh_free. The goodbye goes out after what the
  // turns wrote, not held behind their cork.
  uncork();
  if (session_ && ssh_is_connected(session_)) say_goodbye();
  if (event_) {
    await_room(false);
    if (wake_fd_ >= 0) ssh_event_remove_fd(event_, wake_fd_);
    ssh_event_remove_fd(event_, exit_gate().wake_fd());
    if (session_) ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
    event_ = nullptr;
  }
  if (session_) ssh_free(session_);
  session_ = nullptr;
  // Freed by this thread, into its own arena before the thread hands back
  // its top as it ends; left to the last holder, it went to that arena
  // afterwards and stayed resident there.
  grant_scratch_.reset();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
  {
    std::lock_guard lock(cut_->mutex);
    cut_->socket.reset();
  }
  // Taken only now, with the goodbye sent and the socket closed: a callback
  // registered while this thread was saying goodbye waits for that too. A
  // session through a jump host ends the jump host's connection from here,
  // and the jump host would otherwise say its own goodbye before it had
  // passed this connection's on, which the server then drops.
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    closed_callbacks_ran_ = true;
    callbacks.swap(closed_callbacks_);
  }
  for (auto& f : callbacks) f();
}

// libssh 0.10 sends the disconnect message at once only when it has seen
// the socket writable since its last write; otherwise it queues the message
// and then drops the queue with the socket, which it forgets without closing
// when it was handed over with SSH_OPTIONS_FD (its error paths, by contrast,
// do close it). So what the channels' closes and the last jobs queued goes
// out first, the socket is marked writable when poll finds room, and the
// option is withdrawn: the socket is then libssh's alone, closed by the
// goodbye or by the error that came before it, exactly once.
void Connection::say_goodbye() {
  ssh_set_blocking(session_, 1);
  set_timeout(session_, kGoodbyeGraceSeconds);
  ssh_blocking_flush(session_, static_cast<int>(kGoodbyeGraceSeconds * 1000));
  pollfd p{ssh_get_fd(session_), POLLOUT, 0};
  if (p.fd >= 0 && ::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT)) ssh_set_fd_towrite(session_);
  forget_handed_over_socket(session_);
  ssh_session_set_disconnect_message(session_, "User disconnect");
  ssh_disconnect(session_);
}

void Connection::disconnect(std::function<void(ssh_session)> last) {
  {
    // Queued with the stop in one step, so the loop runs it as a job of
    // the goodbye, under the goodbye's time limit.
    std::lock_guard lock(mutex_);
    if (!ended_) {
      if (last) jobs_.push_back(Job{std::move(last)});
      stop_ = true;
      uint64_t one = 1;
      if (::write(wake_fd_, &one, sizeof one) < 0) {
        // Already signalled.
      }
      return;
    }
  }
  if (last) last(nullptr);
}

void Connection::on_closed(std::function<void()> f) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_callbacks_ran_) {
      closed_callbacks_.push_back(std::move(f));
      return;
    }
  }
  f();
}

// ---- channels ----

Connection::ChannelEntry* Connection::entry_of(ssh_channel channel) {
  for (auto& e : channels_) {
    if (e.channel == channel && !e.finished()) return &e;
  }
  return nullptr;
}

void Connection::watch_channel(ssh_channel channel, ChannelEvents events) {
  auto& e = channels_.emplace_back();
  e.conn = this;
  e.id = ++channel_count_;
  e.channel = channel;
  e.events = std::move(events);
  if (e.events.gather > 0) e.gathered.emplace(e.events.gather);
  e.callbacks.size = sizeof(e.callbacks);
  e.callbacks.userdata = &e;
  e.callbacks.channel_data_function = &Connection::on_channel_data;
  e.callbacks.channel_eof_function = &Connection::on_channel_eof;
  e.callbacks.channel_close_function = &Connection::on_channel_close;
  e.callbacks.channel_exit_status_function = &Connection::on_channel_exit_status;
  e.callbacks.channel_exit_signal_function = &Connection::on_channel_exit_signal;
  ssh_set_channel_callbacks(channel, &e.callbacks);
}

bool Connection::write(ssh_channel channel, std::span<const uint8_t> bytes) {
  auto* e = entry_of(channel);
  if (!e) return false;
  e->out.append(bytes);
  return true;
}

void Connection::send_eof(ssh_channel channel) {
  if (auto* e = entry_of(channel)) e->move_to(Sending::EofQueued);
}

void Connection::close_channel(ssh_channel channel) {
  for (auto it = channels_.begin(); it != channels_.end(); ++it) {
    if (it->channel == channel && !it->finished()) {
      drop_entry(it, false);
      return;
    }
  }
}

void Connection::pump(ssh_channel channel, int fd, std::vector<uint8_t> first) {
  watch_channel(channel, {});
  auto& e = channels_.back();
  e.pump.emplace(fd, std::move(first), e.id);
  if (event_) e.pump->watch(event_, true, 0);
  // Pumps start in jobs, in channel callbacks or as their channel opens, all
  // of which come before the next service_channels, which then moves what
  // is already waiting.
}

void Connection::open_forward(DirectTarget target, int fd, std::vector<uint8_t> first,
                              std::function<void(Result<void>)> opened) {
  ++uses_;
  // Tells the opener and ends the opening's use.
  auto settle = [this, opened = std::move(opened)](Result<void> outcome) {
    opened(std::move(outcome));
    --uses_;
  };
  auto start = [this, target = std::move(target), fd, first = std::move(first), settle](ssh_session session) {
    if (!session) return settle(Err{std::string("connection closed")});
    // The server may take long to reach the target.
    auto open = [target](ssh_channel channel) {
      return ssh_channel_open_forward(channel, target.host.c_str(), target.port, target.originator.c_str(),
                                      target.originator_port);
    };
    open_channel(std::move(open), [this, fd, first, settle](Result<ssh_channel> channel) {
      if (!channel) return settle(Err{std::move(channel.error())});
      pump(*channel, fd, first);
      channels_.back().carried = true;
      ++carried_;  // before the opening's use ends
      settle({});
    });
  };
  // From the loop itself (a watched socket's callback) it goes out in this
  // turn.
  if (on_owner_thread() && !closed_.load()) return start(session_);
  post(std::move(start));
}

void Connection::open_channel(std::function<int(ssh_channel)> open,
                              std::function<void(Result<ssh_channel>)> opened) {
  if (closed_.load()) return opened(Err{std::string("connection closed")});
  ssh_channel channel = ssh_channel_new(session_);
  if (!channel) return opened(Err{std::string(ssh_get_error(session_))});
  steppers_.open(channel, Step{"the opening of a channel", std::move(open)},
                 [channel, opened = std::move(opened)](Result<void> outcome) {
                   if (!outcome) return opened(Err{std::move(outcome.error())});
                   opened(channel);
                 });
}

void Connection::request(ssh_channel channel, std::vector<Step> steps, std::function<void(Result<void>)> done) {
  if (closed_.load()) return done(Err{std::string("connection closed")});
  steppers_.request(channel, std::move(steps), std::move(done));
}

void Connection::service_steppers() {
  if (!steppers_.awaiting()) return;
  cork();  // a step's first call sends its request
  steppers_.service(session_, [this](ssh_channel channel) { return entry_of(channel) != nullptr; });
  // The server's silence from now on counts toward the keepalive's bound.
  if (steppers_.awaiting()) global_.awaiting_reply();
}

void Connection::watch_socket(int fd, std::function<void()> readable, std::function<void()> ended) {
  auto& w = watches_.emplace_back();
  w.fd = fd;
  w.readable = std::move(readable);
  w.ended = std::move(ended);
  if (!event_ || ssh_event_add_fd(event_, fd, POLLIN, &Connection::on_watched, &w) != SSH_OK) {
    w.gone = true;
    w.ended();
  }
}

void Connection::unwatch_socket(int fd) {
  for (auto& w : watches_) {
    if (w.fd != fd || w.gone) continue;
    if (event_) ssh_event_remove_fd(event_, fd);
    w.gone = true;
    return;
  }
}

int Connection::on_watched(socket_t, int, void* watch) {
  static_cast<Watch*>(watch)->ready = true;
  return 0;
}

// A callback may watch further sockets, which this turn then looks at too.
void Connection::service_watches() {
  for (auto& w : watches_) {
    if (w.gone || !w.ready) continue;
    w.ready = false;
    w.readable();
  }
  watches_.remove_if([](const Watch& w) { return w.gone; });
}

// ---- connections the server opens for remote forwards ----

void Connection::serve_forwarded(std::function<void(Connection&, ForwardedOpen)> f) {
  forwarded_handler_ = std::move(f);
}

// libssh queues the server's channel opens as messages. The message is kept
// until the target's connection succeeded or failed, so the server hears a
// refusal rather than an open channel that closes at once.
void Connection::service_messages() {
  if (!forwarded_handler_) return;
  while (ssh_message message = ssh_message_get(session_)) {
    if (ssh_message_type(message) != SSH_REQUEST_CHANNEL_OPEN ||
        ssh_message_subtype(message) != SSH_CHANNEL_FORWARDED_TCPIP) {
      ssh_message_reply_default(message);
      ssh_message_free(message);
      continue;
    }
    uint64_t id = ++forwarded_count_;
    pending_forwarded_.emplace(id, message);
    auto port = static_cast<uint32_t>(ssh_message_channel_request_open_destination_port(message));
    forwarded_handler_(*this, ForwardedOpen{id, port});
  }
}

void Connection::accept_forwarded(uint64_t id, int fd) {
  auto it = pending_forwarded_.find(id);
  if (it == pending_forwarded_.end()) {
    ::close(fd);
    return;
  }
  ssh_channel channel = ssh_message_channel_request_open_reply_accept(it->second);
  ssh_message_free(it->second);
  pending_forwarded_.erase(it);
  if (!channel) {
    ::close(fd);
    return;
  }
  pump(channel, fd);
}

void Connection::refuse_forwarded(uint64_t id) {
  auto it = pending_forwarded_.find(id);
  if (it == pending_forwarded_.end()) return;
  ssh_message_reply_default(it->second);
  ssh_message_free(it->second);
  pending_forwarded_.erase(it);
}

int Connection::on_channel_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* entry) {
  auto* e = static_cast<ChannelEntry*>(entry);
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t taken = len;
  if (e->pump) {
    taken = e->pump->take({bytes, len});
  } else {
    e->conn->take_data(*e, {bytes, len}, is_stderr != 0);
  }
  e->taken += taken;
  // The turn's reading stops once a step of the window has been taken, so
  // that the grant goes out now rather than after a whole turn's worth more.
  if (e->taken >= e->conn->config_.channel_window / kGrantSteps) e->conn->grant_due_ = true;
  return static_cast<int>(taken);
}

void Connection::take_data(ChannelEntry& e, std::span<const uint8_t> bytes, bool is_stderr) {
  if (!e.events.data || e.finished()) return;
  if (!e.gathered) return e.events.data(bytes, is_stderr);
  e.gathered->take(bytes, is_stderr, e.events.data);
  if (!e.gathered->empty() && !e.listed) {
    e.listed = true;
    gathering_.push_back(&e);
  }
}

void Connection::pass_on_gathered(ChannelEntry& e) {
  if (e.gathered) e.gathered->pass_on(e.events.data);
}

void Connection::pass_on_gathered() {
  for (size_t k = 0; k < gathering_.size(); ++k) {
    gathering_[k]->listed = false;
    pass_on_gathered(*gathering_[k]);
  }
  gathering_.clear();
}

void Connection::on_channel_eof(ssh_session, ssh_channel, void* entry) {
  auto* e = static_cast<ChannelEntry*>(entry);
  e->conn->pass_on_gathered(*e);
  e->move_to(Receiving::Eof);
  if (e->events.eof && !e->finished()) e->events.eof();
}

void Connection::on_channel_close(ssh_session, ssh_channel, void* entry) {
  auto* e = static_cast<ChannelEntry*>(entry);
  e->conn->pass_on_gathered(*e);
  bool told = e->finished();
  e->move_to(Sending::Closed);
  e->move_to(Receiving::Closed);
  // A pump first passes on to its socket what the channel sent last.
  if (e->pump || told) return;
  if (e->events.close) e->events.close();
}

void Connection::on_channel_exit_status(ssh_session, ssh_channel, int status, void* entry) {
  auto* e = static_cast<ChannelEntry*>(entry);
  e->conn->pass_on_gathered(*e);
  if (e->events.exit_status && !e->finished()) e->events.exit_status(static_cast<uint32_t>(status));
}

void Connection::on_channel_exit_signal(ssh_session, ssh_channel, const char* signal, int, const char*, const char*,
                                        void* entry) {
  auto* e = static_cast<ChannelEntry*>(entry);
  e->conn->pass_on_gathered(*e);
  if (e->events.exit_signal && !e->finished() && signal) e->events.exit_signal(signal);
}

void Connection::drop_entry(std::list<ChannelEntry>::iterator it, bool tell) {
  ChannelEntry& e = *it;
  // Detached first: closing the channel flushes the session, and the packets
  // that flush handles would otherwise reach this entry after it left the
  // turn's list of gathered data (and be listed again for a freed entry), or
  // tell its owner of a close the owner asked for.
  ssh_remove_channel_callbacks(e.channel, &e.callbacks);
  pass_on_gathered(e);
  if (e.listed) std::erase(gathering_, &e);
  steppers_.channel_gone(e.channel, session_);
  if (tell && e.events.close && e.receiving != Receiving::Closed) e.events.close();
  if (e.pump) {
    e.pump->unwatch(event_);
    e.pump.reset();
  }
  if (e.receiving != Receiving::Closed && session_ && ssh_is_connected(session_)) ssh_channel_close(e.channel);
  ssh_channel_free(e.channel);
  e.unqueued(e.out.size());
  if (e.carried) --carried_;
  channels_.erase(it);
}

// Moves what each side of a pump has for the other, as far as the queues
// allow. Each direction ends on its own, and only after everything that came
// before its end has gone on. False when the channel failed.
bool Connection::service_pump(ChannelEntry& e) {
  if (!e.pump->read_socket(e.out, e.sending == Sending::Open)) e.move_to(Sending::EofQueued);
  auto fetched = e.pump->write_socket(e.channel, e.receiving);
  if (fetched == Pump::Fetch::ChannelFailed) return false;
  if (fetched == Pump::Fetch::PeerEof) e.move_to(Receiving::Eof);
  e.pump->shut_when_drained(e.receiving);
  return true;
}

// libssh keeps whatever the socket does not take, without limit: a server
// that grants a window of 4 GiB and then stops reading would have us hold
// all of it. So channel data goes to libssh only while the socket has room;
// libssh then holds at most what one turn of the loop wrote.
bool Connection::socket_has_room() const {
  pollfd p{ssh_get_fd(session_), POLLOUT, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLOUT);
}

// libssh asks poll for room in its socket only while it holds bytes of its
// own. Channel bytes held back for want of that room wait in our queues,
// where libssh knows nothing of them: the loop asks for the room itself, or
// it would sleep until the server next sent something, or until the next
// keepalive when everything the server had to send has come. It polls its
// own descriptor of the socket (see Cut), which libssh never closes.
void Connection::await_room(bool waiting) {
  if (waiting == awaiting_room_ || !event_) return;
  const int fd = cut_->socket.get();
  if (!waiting) {
    ssh_event_remove_fd(event_, fd);
    awaiting_room_ = false;
  } else if (fd >= 0) {
    awaiting_room_ = ssh_event_add_fd(event_, fd, POLLOUT, &Connection::on_room, this) == SSH_OK;
  }
}

// The wake-up is all it is for: the next turn finds the room.
int Connection::on_room(socket_t, int, void*) { return 0; }

void Connection::service_channels() {
  grant_due_ = false;
  // Asked once a turn, and only in a turn with something to send.
  std::optional<bool> room;
  auto has_room = [&] {
    if (!room) room = socket_has_room();
    return *room;
  };
  bool held_for_room = false;
  size_t budget = kTurnBudget;
  // The first channel the budget ran out on goes first next turn, so that
  // every channel gets its turn whatever its place in the list.
  auto resume = channels_.end();
  for (auto it = channels_.begin(); it != channels_.end();) {
    auto next = std::next(it);
    ChannelEntry& e = *it;
    bool failed = e.pump && !service_pump(e);
    if (!failed) grant_window(e);
    bool out_of_budget = false;

    // Queued bytes to the channel, as far as the window reaches.
    if (e.sending == Sending::Closed) {  // nobody is left to read them
      e.unqueued(e.out.size());
      e.out.clear();
    }
    while (!failed && !e.out.empty()) {
      if (!has_room()) {
        held_for_room = true;
        break;
      }
      if (budget == 0) {
        // A socket with room wakes the next poll at once.
        held_for_room = out_of_budget = true;
        break;
      }
      // A window that is shut opens with the server's adjustment, which
      // wakes the poll as any incoming packet does.
      uint32_t window = ssh_channel_window_size(e.channel);
      if (window == 0) break;
      cork();
      uint32_t n = static_cast<uint32_t>(std::min<size_t>({e.out.size(), window, kChunk, budget}));
      int rc = ssh_channel_write(e.channel, e.out.front().data(), n);
      if (rc < 0) {
        failed = true;
      } else if (rc == 0) {
        break;
      } else {
        e.out.consume(static_cast<size_t>(rc));
        e.unqueued(static_cast<size_t>(rc));
        budget -= std::min(budget, static_cast<size_t>(rc));
      }
    }
    if (!failed && e.sending == Sending::EofQueued && e.out.empty()) {
      cork();
      ssh_channel_send_eof(e.channel);
      e.move_to(Sending::EofSent);
    }
    // A pump ends once each direction has: nothing more goes to the socket,
    // and the socket's end of file went out or nobody is left to hear it.
    bool pump_done = e.pump && e.pump->writing() == SocketWriting::Shut && e.sending >= Sending::EofSent;
    if (failed || e.finished() || pump_done) {
      cork();  // the channel's close
      drop_entry(it, failed);
    } else {
      if (e.pump && event_) e.pump->watch(event_, e.sending == Sending::Open, e.out.size());
      if (out_of_budget && resume == channels_.end()) resume = it;
    }
    it = next;
  }
  if (resume != channels_.end()) channels_.splice(channels_.end(), channels_, channels_.begin(), resume);
  await_room(held_for_room);
}

// libssh 0.10 grants a channel 1,280,000 bytes, and more only once less
// than half of that is left: over a long link a download then waits for the
// window every round trip, at a third of the speed a 2 MiB window gives. It
// has no call that sets the window, but a read asked for more than its
// buffer and the window hold grows the window to the count asked, and with
// no time to wait it returns at once what its buffer holds. So once a step
// of the window has been taken, the channel is granted the configured
// window less what we still hold of it (a pump's queue for its socket);
// while libssh holds bytes a pump had no room for, the window is left to
// close. The read finds libssh's buffer empty but for bytes that came in
// its own poll and found a pump full; those are kept as if taken.
void Connection::grant_window(ChannelEntry& e) {
  if (e.pump) e.taken += e.pump->fetched_since();
  const size_t window = config_.channel_window;
  if (e.receiving != Receiving::Open || (e.granted && e.taken < window / kGrantSteps)) return;
  if (e.pump && e.pump->holds_back()) return;
  const size_t held = e.pump ? e.pump->queued() : 0;
  if (held >= window) return;
  e.taken = 0;
  e.granted = true;
  if (!grant_scratch_) grant_scratch_.reset(new uint8_t[window]);
  cork();
  int n = ssh_channel_read_timeout(e.channel, grant_scratch_.get(), static_cast<uint32_t>(window - held), 0, 0);
  if (n <= 0) return;
  std::span<const uint8_t> bytes(grant_scratch_.get(), static_cast<size_t>(n));
  e.taken += bytes.size();
  if (e.pump) {
    e.pump->keep(bytes);
  } else {
    take_data(e, bytes, false);
  }
}

// ---- global requests and keepalive ----

asio::awaitable<std::optional<GlobalReply>> Connection::global_request(std::function<int(ssh_session)> step) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<GlobalReply>)>(
      [this](auto handler, std::function<int(ssh_session)> step) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto done = [h](std::optional<GlobalReply> reply) {
          auto exec = asio::get_associated_executor(*h);
          asio::post(exec, [h, reply = std::move(reply)]() mutable { (*h)(std::move(reply)); });
        };
        post([this, step = std::move(step), done](ssh_session session) mutable {
          if (!session) return done(std::nullopt);
          global_.enqueue(std::move(step), std::move(done));
        });
      },
      asio::use_awaitable, std::move(step));
}

// ---- uses ----

ConnectionUse::ConnectionUse(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {
  if (connection_) ++connection_->uses_;
}

std::optional<ConnectionUse> ConnectionUse::exclusive(std::shared_ptr<Connection> connection) {
  unsigned none = 0;
  if (!connection || !connection->uses_.compare_exchange_strong(none, 1)) return std::nullopt;
  ConnectionUse use;
  use.connection_ = std::move(connection);
  // Carried channels are counted before the use that opened them ends.
  if (use->carried() > 0) return std::nullopt;
  return use;
}

ConnectionUse& ConnectionUse::operator=(ConnectionUse&& other) noexcept {
  if (this != &other) {
    end();
    connection_ = std::move(other.connection_);
  }
  return *this;
}

std::shared_ptr<Connection> ConnectionUse::release() {
  auto connection = connection_;
  end();
  return connection;
}

void ConnectionUse::end() {
  if (connection_) --connection_->uses_;
  connection_.reset();
}

}  // namespace korvane::ssh
