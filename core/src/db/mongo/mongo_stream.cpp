#include "db/mongo/mongo_stream.h"

#include <mongoc/mongoc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include "db/mongo/mongo_wire.h"
#include "net/tcp_keepalive.h"

namespace korvane::db::mongo {

namespace {

// A stream over the driver's socket or TLS stream that passes every byte
// through and fails the read that would complete a malformed message, so
// the driver (which parses a message only once it has all of it) never sees
// one.
struct CheckedStream {
  mongoc_stream_t vtable;  // first: the driver sees a mongoc_stream_t*
  mongoc_stream_t* base;
  mongoc_socket_t* socket;  // under `base`, which owns it
  ReplyNote* note;
  ReplyFrames frames;
  bool refused = false;
};

CheckedStream* checked(mongoc_stream_t* stream) { return reinterpret_cast<CheckedStream*>(stream); }

void destroy(mongoc_stream_t* stream) {
  mongoc_stream_destroy(checked(stream)->base);
  delete checked(stream);
}

void failed(mongoc_stream_t* stream) {
  mongoc_stream_failed(checked(stream)->base);
  delete checked(stream);
}

int close_stream(mongoc_stream_t* stream) { return mongoc_stream_close(checked(stream)->base); }
int flush(mongoc_stream_t* stream) { return mongoc_stream_flush(checked(stream)->base); }

// Notes a failed read or write that keepalive caused. The driver gives its
// own time-outs the same errno, ETIMEDOUT, but only once `timeout_ms` (0
// or less: none) has passed.
void note_silence(CheckedStream* self, std::chrono::steady_clock::time_point started, int32_t timeout_ms) {
  if (mongoc_socket_errno(self->socket) != ETIMEDOUT) return;
  if (timeout_ms > 0 && std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(timeout_ms)) return;
  self->note->went_silent = true;
}

ssize_t writev(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t count, int32_t timeout_ms) {
  const auto started = std::chrono::steady_clock::now();
  ssize_t written = mongoc_stream_writev(checked(stream)->base, iov, count, timeout_ms);
  if (written < 0) note_silence(checked(stream), started, timeout_ms);
  return written;
}

ssize_t readv(mongoc_stream_t* stream, mongoc_iovec_t* iov, size_t count, size_t min_bytes, int32_t timeout_ms) {
  CheckedStream* self = checked(stream);
  if (self->refused) {
    errno = EPROTO;
    return -1;
  }
  // The socket stream advances the vectors it was given as it reads: what
  // arrived is read from the vectors as they were before.
  std::vector<mongoc_iovec_t> given(iov, iov + count);
  const auto started = std::chrono::steady_clock::now();
  ssize_t read = mongoc_stream_readv(self->base, iov, count, min_bytes, timeout_ms);
  if (read < 0) note_silence(self, started, timeout_ms);
  size_t left = read > 0 ? static_cast<size_t>(read) : 0;
  for (size_t i = 0; i < count && left > 0; ++i) {
    size_t part = std::min(left, static_cast<size_t>(given[i].iov_len));
    if (auto malformed = self->frames.feed(std::string_view(static_cast<const char*>(given[i].iov_base), part))) {
      self->refused = true;
      self->note->refusal = std::move(*malformed);
      errno = EPROTO;
      return -1;
    }
    left -= part;
  }
  return read;
}

int setsockopt(mongoc_stream_t* stream, int level, int name, void* value, mongoc_socklen_t length) {
  return mongoc_stream_setsockopt(checked(stream)->base, level, name, value, length);
}

mongoc_stream_t* get_base_stream(mongoc_stream_t* stream) { return checked(stream)->base; }
bool check_closed(mongoc_stream_t* stream) { return mongoc_stream_check_closed(checked(stream)->base); }
bool timed_out(mongoc_stream_t* stream) { return mongoc_stream_timed_out(checked(stream)->base); }
bool should_retry(mongoc_stream_t* stream) {
  return !checked(stream)->refused && mongoc_stream_should_retry(checked(stream)->base);
}

// Every stream the driver polls together came from the initiator below.
ssize_t poll(mongoc_stream_poll_t* streams, size_t count, int32_t timeout_ms) {
  std::vector<mongoc_stream_poll_t> bases(streams, streams + count);
  for (auto& entry : bases) entry.stream = checked(entry.stream)->base;
  ssize_t ready = mongoc_stream_poll(bases.data(), count, timeout_ms);
  for (size_t i = 0; i < count; ++i) streams[i].revents = bases[i].revents;
  return ready;
}

mongoc_stream_t* wrap(mongoc_stream_t* base, mongoc_socket_t* socket, ReplyNote* note) {
  auto* stream = new CheckedStream{};
  stream->vtable.type = 1000;  // none of the driver's own stream types
  stream->vtable.destroy = destroy;
  stream->vtable.close = close_stream;
  stream->vtable.flush = flush;
  stream->vtable.writev = writev;
  stream->vtable.readv = readv;
  stream->vtable.setsockopt = setsockopt;
  stream->vtable.get_base_stream = get_base_stream;
  stream->vtable.check_closed = check_closed;
  stream->vtable.poll = poll;
  stream->vtable.failed = failed;
  stream->vtable.timed_out = timed_out;
  stream->vtable.should_retry = should_retry;
  stream->base = base;
  stream->socket = socket;
  stream->note = note;
  return &stream->vtable;
}

// Our keepalive on a socket the driver made: set after mongoc_socket_new,
// which sets the driver's own.
bool enable_keepalive(mongoc_socket_t* socket) {
  for (net::SocketOption option : net::keepalive_socket_options()) {
    if (mongoc_socket_setsockopt(socket, option.level, option.name, &option.value, sizeof option.value) != 0)
      return false;
  }
  return true;
}

// A TCP connection to one of the host's addresses, tried in the resolver's
// order within the connect timeout; `socket` is set to the connection's.
mongoc_stream_t* connect_tcp(const mongoc_host_list_t* host, int32_t timeout_ms, mongoc_socket_t*& connected,
                             bson_error_t* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(host->port);
  if (int failed_lookup = getaddrinfo(host->host, port.c_str(), &hints, &found); failed_lookup != 0) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_NAME_RESOLUTION, "Failed to resolve '%s': %s",
                   host->host, gai_strerror(failed_lookup));
    return nullptr;
  }
  int64_t expire_at = bson_get_monotonic_time() + static_cast<int64_t>(timeout_ms) * 1000;
  int last_error = 0;
  mongoc_stream_t* stream = nullptr;
  for (addrinfo* address = found; address && !stream; address = address->ai_next) {
    mongoc_socket_t* socket = mongoc_socket_new(address->ai_family, SOCK_STREAM, 0);
    if (!socket) continue;
    if (!enable_keepalive(socket)) {
      last_error = errno;
      mongoc_socket_destroy(socket);
      continue;
    }
    if (mongoc_socket_connect(socket, address->ai_addr, static_cast<mongoc_socklen_t>(address->ai_addrlen),
                              expire_at) != 0) {
      last_error = mongoc_socket_errno(socket);
      mongoc_socket_destroy(socket);
      continue;
    }
    int on = 1;
    mongoc_socket_setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    stream = mongoc_stream_socket_new(socket);
    connected = socket;
  }
  freeaddrinfo(found);
  if (!stream) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "Failed to connect to %s: %s",
                   host->host_and_port, last_error ? std::strerror(last_error) : "no address");
  }
  return stream;
}

mongoc_stream_t* initiate(const mongoc_uri_t* uri, const mongoc_host_list_t* host, void* note, bson_error_t* error) {
  int32_t timeout_ms =
      mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, MONGOC_DEFAULT_CONNECTTIMEOUTMS);
  if (host->family == AF_UNIX) {
    bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, "Unix sockets are not supported");
    return nullptr;
  }
  mongoc_socket_t* socket = nullptr;
  mongoc_stream_t* stream = connect_tcp(host, timeout_ms, socket, error);
  if (!stream) return nullptr;
  if (mongoc_uri_get_tls(uri)) {
    // The driver's defaults: the system's trust store, certificate and host
    // name verified.
    mongoc_ssl_opt_t options = *mongoc_ssl_opt_get_default();
    mongoc_stream_t* tls = mongoc_stream_tls_new_with_hostname(stream, host->host, &options, 1);
    if (!tls) {
      mongoc_stream_destroy(stream);
      bson_set_error(error, MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, "Failed to start TLS with %s",
                     host->host_and_port);
      return nullptr;
    }
    if (!mongoc_stream_tls_handshake_block(tls, host->host, timeout_ms, error)) {
      mongoc_stream_destroy(tls);
      return nullptr;
    }
    stream = tls;
  }
  return wrap(stream, socket, static_cast<ReplyNote*>(note));
}

}  // namespace

void use_checked_streams(mongoc_client_t* client, ReplyNote* note) {
  mongoc_client_set_stream_initiator(client, initiate, note);
}

}  // namespace korvane::db::mongo
