#include "remote_desktop/rdp/relay.h"

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "util/files.h"
#include "util/heap.h"

namespace korvane::remote_desktop::rdp {

namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr size_t kChunk = 0x10000;

std::string runtime_base() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime && ::access(runtime, W_OK | X_OK) == 0) return runtime;
  return "/tmp";
}

}  // namespace

struct Relay::State {
  State(transport::Stream s, transport::Stream::protocol_type protocol)
      : io(1),
        stream(io, protocol, s.release()),
        acceptor(io),
        peer(io),
        deadline(io) {}
  // Declared first so that it goes last, after the sockets made on it.
  asio::io_context io;
  transport::Stream stream;
  Local::acceptor acceptor;
  Local::socket peer;
  asio::steady_timer deadline;
  std::string path;
  std::string dir;
  std::atomic<bool> up{false};
  std::atomic<bool> timed_out{false};

  // On the relay's thread.
  void shut() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    peer.close(ignored);
    stream.shutdown(asio::socket_base::shutdown_both, ignored);
    stream.close(ignored);
    deadline.cancel();
    forget_path();
  }
  void forget_path() {
    if (!path.empty()) ::unlink(path.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
    path.clear();
    dir.clear();
  }
};

namespace {

// Copies from `from` to `to` until one of them ends.
template <class From, class To>
asio::awaitable<void> copy(From& from, To& to) {
  std::array<uint8_t, kChunk> buffer;
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), kAwait);
    if (read_error || n == 0) co_return;
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kAwait);
    if (write_error) co_return;
  }
}

asio::awaitable<void> serve(std::shared_ptr<Relay::State> state) {
  auto [accept_error, peer] = co_await state->acceptor.async_accept(kAwait);
  boost::system::error_code ignored;
  state->acceptor.close(ignored);
  state->forget_path();  // one connection only: nobody else may come in
  if (accept_error) {
    state->shut();
    co_return;
  }
  state->peer = std::move(peer);
  // The stack's end closing ends the relay; the server's end closing is
  // passed on as end of stream, which the stack then acts on.
  asio::co_spawn(
      state->io,
      [state]() -> asio::awaitable<void> {
        co_await copy(state->stream, state->peer);
        boost::system::error_code ignored;
        state->peer.shutdown(asio::socket_base::shutdown_send, ignored);
      },
      asio::detached);
  co_await copy(state->peer, state->stream);
  state->shut();
}

}  // namespace

Result<std::shared_ptr<Relay>> Relay::open(transport::Stream stream, std::chrono::seconds limit) {
  boost::system::error_code error;
  const auto local = stream.local_endpoint(error);
  if (error) return Err{error.message()};
  std::string dir = runtime_base() + "/korvane-rdp-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return Err{"cannot make a private directory: " + files::error_text(errno)};
  std::string path = dir + "/relay";
  auto state = std::make_shared<State>(std::move(stream), local.protocol());
  state->path = path;
  state->dir = dir;
  state->acceptor.open(Local(), error);
  if (!error) state->acceptor.bind(Local::endpoint(path), error);
  if (!error) state->acceptor.listen(1, error);
  if (error) {
    state->forget_path();
    return Err{error.message()};
  }
  state->deadline.expires_after(limit);
  state->deadline.async_wait([state](boost::system::error_code cancelled) {
    if (cancelled || state->up) return;
    state->timed_out = true;
    state->shut();
  });
  asio::co_spawn(state->io, serve(state), asio::detached);
  // The relay runs on a thread and io_context of its own: on the shared
  // runtime every read's completion went to whichever runtime thread was
  // free, so each frame's bytes woke threads and moved between cores. The
  // thread ends once both ends are shut, with nothing left to wait for.
  std::thread([state] {
    pthread_setname_np(pthread_self(), "rdp-relay");
    state->io.run();
    heap::give_back_thread_top();
  }).detach();
  return std::shared_ptr<Relay>(new Relay(state, path, dir));
}

Relay::Relay(std::shared_ptr<State> state, std::string path, std::string dir)
    : state_(std::move(state)), path_(std::move(path)), dir_(std::move(dir)) {}

Relay::~Relay() { close(); }

// Work sent to the relay's thread holds the state weakly: once the thread
// has ended, what is still queued stays in the io_context until the state
// goes, and must not keep the state alive in turn.
void Relay::connected() {
  state_->up = true;
  asio::post(state_->io, [weak = std::weak_ptr<State>(state_)] {
    if (auto state = weak.lock()) state->deadline.cancel();
  });
}

bool Relay::timed_out() const { return state_->timed_out; }

void Relay::close() {
  asio::post(state_->io, [weak = std::weak_ptr<State>(state_)] {
    if (auto state = weak.lock()) state->shut();
  });
}

}  // namespace korvane::remote_desktop::rdp
