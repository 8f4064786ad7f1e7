#include "ssh/sftp_client.h"

#include <boost/asio/post.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "async/time_limit.h"
#include "util/big_endian.h"

namespace korvane::ssh {

namespace asio = boost::asio;
using ssh_keys::WireReader;
using ssh_keys::WireWriter;

namespace {

constexpr uint32_t kVersion = 3;
// Bytes asked for by one READ, sent by one WRITE: what every server takes,
// and the most we move in one request with a server that states its limits.
constexpr uint32_t kBaseChunk = 32768;
constexpr uint32_t kLargestChunk = 255 * 1024;
// Room left in a server's packet limit for the fields around a WRITE's data.
constexpr uint64_t kRequestOverhead = 1024;
constexpr unsigned kInFlight = 64;     // requests of a transfer outstanding at once
// Unacknowledged data of an upload beyond what the link carries in a round
// trip (see Upload).
constexpr uint64_t kWriteAheadFloor = 512 * 1024;
constexpr uint32_t kMaxPacket = 4 << 20;  // a longer packet is taken for a broken stream

const std::string kConnectionClosed = "connection closed";

// A reply as the owner thread sees it; `body` (what follows the id) is only
// valid during the handler's call.
struct ReplyView {
  uint8_t type = 0;
  std::span<const uint8_t> body;
};
using ReplyHandler = std::function<void(Result<ReplyView>)>;

std::string unexpected(uint8_t type) { return fmt::format("unexpected SFTP reply of type {}", type); }

// A STATUS reply that is not success, as its text; anything else that is
// not `expected` as a protocol fault.
std::string failure_of(const ReplyView& reply) {
  if (reply.type != sftp::kStatus) return unexpected(reply.type);
  auto status = sftp::read_status(reply.body);
  return status ? sftp::status_text(*status) : std::string("malformed SFTP status reply");
}

// Runs start(done) on the connection's owner thread; done(value) resumes the
// caller on its own executor. A connection that has ended answers
// "connection closed".
template <class T, class Start>
asio::awaitable<T> on_owner_thread(Connection& conn, Start start) {
  auto initiate = [&conn](auto handler, Start start) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    std::function<void(T)> done = [h](T value) {
      auto exec = asio::get_associated_executor(*h);
      asio::post(exec, [h, value = std::move(value)]() mutable { (*h)(std::move(value)); });
    };
    conn.submit([start = std::move(start), done](ssh_session session) mutable {
      if (!session) return done(T(Err{kConnectionClosed}));
      start(std::move(done));
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(initiate, asio::use_awaitable,
                                                                                  std::move(start));
}

}  // namespace

// The owner thread's side: the channel, the bytes of a reply not yet whole,
// and the requests waiting for their replies.
struct SftpClient::Core {
  Connection* conn = nullptr;
  ssh_channel channel = nullptr;
  Bytes inbox;
  uint32_t next_id = 0;
  std::unordered_map<uint32_t, ReplyHandler> pending;
  ReplyHandler on_version;
  std::optional<std::string> gone;  // why no request can be answered any more

  // Frames and queues one request; `payload` follows `fields` unchanged.
  void send(uint8_t type, std::span<const uint8_t> fields, std::span<const uint8_t> payload, ReplyHandler done) {
    if (gone) return done(Err{*gone});
    uint32_t id = next_id++;
    uint8_t head[9];
    put_be32(head, static_cast<uint32_t>(5 + fields.size() + payload.size()));
    head[4] = type;
    put_be32(head + 5, id);
    pending.emplace(id, std::move(done));
    conn->write(channel, head);
    conn->write(channel, fields);
    if (!payload.empty()) conn->write(channel, payload);
  }

  void on_data(std::span<const uint8_t> bytes) {
    if (gone) return;
    if (inbox.empty()) {
      // Whole replies are read straight from libssh's buffer.
      size_t used = dispatch(bytes);
      if (!gone) inbox.append(bytes.subspan(used));
      return;
    }
    inbox.append(bytes);
    size_t used = dispatch(inbox.span());
    if (!gone) inbox.consume(used);
  }

  // Hands every whole packet at the front of `data` to its request; returns
  // the bytes used.
  size_t dispatch(std::span<const uint8_t> data) {
    size_t used = 0;
    while (!gone && data.size() - used >= 4) {
      uint32_t length = get_be32(data.data() + used);
      if (length == 0 || length > kMaxPacket) {
        fail(fmt::format("SFTP packet of {} bytes", length));
        break;
      }
      if (data.size() - used - 4 < length) break;
      auto packet = data.subspan(used + 4, length);
      used += 4 + size_t{length};
      uint8_t type = packet[0];
      if (type == sftp::kVersion) {
        if (on_version) std::exchange(on_version, nullptr)(ReplyView{type, packet.subspan(1)});
        continue;
      }
      if (packet.size() < 5) {
        fail("SFTP reply without a request id");
        break;
      }
      uint32_t id = get_be32(packet.data() + 1);
      auto it = pending.find(id);
      if (it == pending.end()) {
        // Its own request would wait for ever: the stream cannot be trusted.
        fail(fmt::format("the SFTP server answered request {}, which was never sent", id));
        break;
      }
      ReplyHandler handler = std::move(it->second);
      pending.erase(it);
      handler(ReplyView{type, packet.subspan(5)});
    }
    return used;
  }

  // Fails every waiting request; later ones fail at once.
  void fail(const std::string& why) {
    if (gone) return;
    gone = why;
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& [id, handler] : waiting) handler(Err{why});
    if (on_version) std::exchange(on_version, nullptr)(Err{why});
  }
};

namespace {

using Core = SftpClient::Core;

// A pipelined read of [base, base + limit) that ends early at the end of
// the file. Owner thread only. Replies may come in any order: each lands at
// its own offset, a short one asks again for the rest, and the first end of
// file (at the lowest offset) decides the length.
struct Download : std::enable_shared_from_this<Download> {
  std::shared_ptr<Core> core;
  Bytes handle;
  uint64_t base = 0;
  uint64_t end = 0;  // relative; lowered to the end of file once seen
  uint32_t chunk = kBaseChunk;
  Bytes out;
  size_t reserved = 0;
  uint64_t next = 0;
  unsigned in_flight = 0;
  std::optional<std::string> error;
  bool finished = false;
  std::function<void(Result<Bytes>)> done;

  void pump() {
    while (!error && in_flight < kInFlight && next < end) {
      auto length = static_cast<uint32_t>(std::min<uint64_t>(chunk, end - next));
      ask(next, length);
      next += length;
    }
    if (in_flight == 0 && !finished) finish();
  }

  // The file's size, asked for beside the first reads (the server answers it
  // before them), so that the block is reserved once for all of the read
  // rather than grown, and copied, as it fills. Only a hint: what is read
  // decides the length, and a server without FSTAT just leaves the growing.
  void ask_size() {
    WireWriter fields;
    fields.string(handle.span());
    core->send(sftp::kFstat, fields.bytes().span(), {},
               [self = shared_from_this()](Result<ReplyView> reply) { self->on_size(reply); });
  }

  void on_size(const Result<ReplyView>& reply) {
    if (finished || !reply || reply->type != sftp::kAttrs) return;
    WireReader in(reply->body);
    auto attrs = sftp::read_attrs(in);
    if (!attrs || !attrs->size || *attrs->size <= base) return;
    // Within the caller's limit, which bounds the block as before.
    auto expected = static_cast<size_t>(std::min<uint64_t>(*attrs->size - base, end));
    if (expected <= reserved) return;
    reserved = expected;
    out.reserve(reserved);
  }

  void ask(uint64_t at, uint32_t length) {
    ++in_flight;
    WireWriter fields;
    fields.string(handle.span());
    fields.u64(base + at);
    fields.u32(length);
    core->send(sftp::kRead, fields.bytes().span(), {},
               [self = shared_from_this(), at, length](Result<ReplyView> reply) { self->on_reply(at, length, reply); });
  }

  void on_reply(uint64_t at, uint32_t length, const Result<ReplyView>& reply) {
    --in_flight;
    if (!reply) {
      error = reply.error();
    } else if (reply->type == sftp::kData) {
      WireReader in(reply->body);
      auto data = in.string();
      if (!data || data->size() > length) {
        error = "malformed SFTP data reply";
      } else if (data->empty()) {
        end = std::min(end, at);
      } else {
        place(at, *data);
        // A short read is no end of file: ask again for the rest.
        if (data->size() < length && at + data->size() < end) {
          ask(at + data->size(), length - static_cast<uint32_t>(data->size()));
        }
      }
    } else {
      auto status = reply->type == sftp::kStatus ? sftp::read_status(reply->body) : std::nullopt;
      if (status && status->code == sftp::kEof) {
        end = std::min(end, at);
      } else {
        error = failure_of(reply.value());
      }
    }
    pump();
  }

  void place(uint64_t at, std::span<const uint8_t> data) {
    size_t need = static_cast<size_t>(at + data.size());
    if (need > reserved) {
      reserved = static_cast<size_t>(std::min<uint64_t>(std::max(need, reserved * 2), end));
      out.reserve(reserved);
    }
    // In order (the usual case) the bytes go straight to the end; a reply
    // that overtook an earlier one leaves a gap for that one to fill.
    if (at == out.size()) return out.append(data);
    if (need > out.size()) out.resize(need);
    std::memcpy(out.data() + at, data.data(), data.size());
  }

  void finish() {
    finished = true;
    if (error) return done(Err{*error});
    if (out.size() > end) out.resize(static_cast<size_t>(end));
    done(std::move(out));
  }
};

// A pipelined write of the whole of `data` from position 0. Owner thread.
//
// What a server has received but not yet written waits in its buffers, and
// a server whose buffers run full spends more on moving them than on the
// writes (OpenSSH's sshd copies its growing channel buffer again and again):
// on a fast link a write-ahead of the whole channel window made the server
// several times slower. So the data not yet acknowledged is bounded by
// what the link carries in one round trip (the bytes acknowledged while a
// request was out, scaled by the shortest round trip seen over that
// request's own, which leaves out the time it queued at the server), plus
// kWriteAheadFloor for the server to work on meanwhile. A link with a long
// round trip so still fills the channel window.
struct Upload : std::enable_shared_from_this<Upload> {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<Core> core;
  Bytes handle;
  std::shared_ptr<const Bytes> data;
  uint32_t chunk = kBaseChunk;
  uint64_t next = 0;
  unsigned in_flight = 0;
  uint64_t unacknowledged = 0;  // bytes of the requests in flight
  uint64_t acknowledged = 0;
  uint64_t write_ahead = kWriteAheadFloor;
  std::optional<Clock::duration> shortest_round_trip;
  std::optional<std::string> error;
  bool finished = false;
  std::function<void(Result<void>)> done;

  void pump() {
    while (!error && in_flight < kInFlight && unacknowledged < write_ahead && next < data->size()) {
      auto length = static_cast<uint32_t>(std::min<uint64_t>(chunk, data->size() - next));
      uint64_t at = next;
      next += length;
      ++in_flight;
      unacknowledged += length;
      WireWriter fields;
      fields.string(handle.span());
      fields.u64(at);
      fields.u32(length);
      core->send(sftp::kWrite, fields.bytes().span(), data->span().subspan(at, length),
                 [self = shared_from_this(), length, sent = Clock::now(), before = acknowledged](
                     Result<ReplyView> reply) { self->on_reply(reply, length, sent, before); });
    }
    if (in_flight == 0 && !finished) {
      finished = true;
      if (error) return done(Err{*error});
      done({});
    }
  }

  void on_reply(const Result<ReplyView>& reply, uint32_t length, Clock::time_point sent, uint64_t before) {
    --in_flight;
    unacknowledged -= length;
    acknowledged += length;
    if (!reply) {
      error = reply.error();
    } else {
      auto status = reply->type == sftp::kStatus ? sftp::read_status(reply->body) : std::nullopt;
      if (!status || status->code != sftp::kOk) error = failure_of(reply.value());
    }
    if (!error) pace(Clock::now() - sent, acknowledged - before);
    pump();
  }

  void pace(Clock::duration round_trip, uint64_t carried) {
    round_trip = std::max(round_trip, Clock::duration(1));
    if (!shortest_round_trip || round_trip < *shortest_round_trip) shortest_round_trip = round_trip;
    double per_round_trip = static_cast<double>(carried) * static_cast<double>(shortest_round_trip->count()) /
                            static_cast<double>(round_trip.count());
    write_ahead = kWriteAheadFloor + static_cast<uint64_t>(per_round_trip);
  }
};

using Extensions = std::map<std::string, std::string, std::less<>>;

// The request size a server's stated limits allow: no larger than its limit
// for the request's data nor than its packet limit leaves room for, where
// each is stated (0 means none), and never larger than kLargestChunk.
uint32_t chunk_within(uint64_t data_limit, uint64_t packet_limit) {
  uint64_t size = kLargestChunk;
  if (data_limit > 0) size = std::min(size, data_limit);
  if (packet_limit > 0) size = std::min(size, packet_limit > kRequestOverhead ? packet_limit - kRequestOverhead : 1);
  return static_cast<uint32_t>(size);
}

// The handshake's outcome: the first of the version reply and the timer
// settles it, and the waiting caller resumes once both it and the outcome
// are there.
struct Handshake {
  void settle(Result<Extensions> r) {
    std::lock_guard lock(mutex);
    if (outcome) return;
    outcome.emplace(std::move(r));
    fire();
  }
  void wait(std::function<void(Result<Extensions>)> f) {
    std::lock_guard lock(mutex);
    resume = std::move(f);
    fire();
  }

 private:
  void fire() {  // under the lock; resume only posts
    if (outcome && resume) std::exchange(resume, nullptr)(std::move(*outcome));
  }
  std::mutex mutex;
  std::optional<Result<Extensions>> outcome;
  std::function<void(Result<Extensions>)> resume;
};

Result<Extensions> read_version(const ReplyView& reply) {
  WireReader in(reply.body);
  auto version = in.u32();
  if (!version) return Err{std::string("malformed SFTP version reply")};
  if (*version < kVersion) return Err{fmt::format("the server speaks SFTP version {}", *version)};
  Extensions extensions;
  while (!in.at_end()) {
    auto name = in.text();
    auto data = in.text();
    if (!name || !data) break;
    extensions.emplace(*name, *data);
  }
  return extensions;
}

using Started = std::function<void(Result<void, KorvaneError>)>;

// Opens the channel, starts the subsystem and sends INIT; `started` hears
// how that went. Owner thread, which carries the connection's other
// channels meanwhile.
void start_channel(const std::shared_ptr<Core>& core, const std::shared_ptr<Handshake>& handshake, Started started) {
  core->conn->open_channel(ssh_channel_open_session, [core, handshake, started](Result<ssh_channel> opened) {
    if (!opened) return started(Err{KorvaneError::sftp("Failed to open channel: " + opened.error())});
    ssh_channel channel = *opened;
    core->channel = channel;
    ChannelEvents events;
    events.data = [core](std::span<const uint8_t> bytes, bool is_stderr) {
      if (!is_stderr) core->on_data(bytes);
    };
    events.close = [core] {
      core->channel = nullptr;
      core->fail("SFTP channel closed");
    };
    events.connection_lost = [core] {
      core->channel = nullptr;
      core->fail(kConnectionClosed);
    };
    // Set first: a channel that closes before the version comes ends the
    // wait for it.
    core->on_version = [handshake](Result<ReplyView> reply) {
      if (!reply) return handshake->settle(Err{reply.error()});
      handshake->settle(read_version(*reply));
    };
    core->conn->watch_channel(channel, std::move(events));
    auto refused = std::make_shared<bool>(false);
    Step subsystem{"the request for the SFTP subsystem", [refused](ssh_channel c) {
                     int rc = ssh_channel_request_subsystem(c, "sftp");
                     *refused = rc == SSH_ERROR && ssh_get_error_code(ssh_channel_get_session(c)) == SSH_REQUEST_DENIED;
                     return rc;
                   }};
    core->conn->request(channel, {std::move(subsystem)}, [core, handshake, started, refused](Result<void> requested) {
      if (!requested) {
        if (core->channel) core->conn->close_channel(std::exchange(core->channel, nullptr));
        const char* context = *refused ? "Failed to create SFTP session: " : "Failed to request sftp subsystem: ";
        return started(Err{KorvaneError::sftp(context + requested.error())});
      }
      uint8_t init[9];
      put_be32(init, 5);
      init[4] = sftp::kInit;
      put_be32(init + 5, kVersion);
      if (core->channel) core->conn->write(core->channel, init);
      started({});
    });
  });
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<SftpClient>, KorvaneError>> SftpClient::open(
    std::shared_ptr<Connection> connection) {
  auto core = std::make_shared<Core>();
  core->conn = connection.get();
  auto handshake = std::make_shared<Handshake>();
  // Lambdas with captures are named before a co_await: GCC 12 may destroy a
  // temporary of a co_await expression twice.
  auto start_job = [core, handshake](ssh_session, Started started) { start_channel(core, handshake, std::move(started)); };
  auto started = co_await connection->call_async<Result<void, KorvaneError>>(std::move(start_job));
  if (!started) co_return Err{KorvaneError::sftp("Failed to open channel: " + kConnectionClosed)};
  if (!started->ok()) co_return Err{std::move(started->error())};

  // A wait given up settles the handshake, so that a version arriving later
  // finds it over.
  const std::string no_answer = fmt::format("no answer within {} seconds", kSftpHandshakeTimeout.count());
  auto wait = [handshake, no_answer](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([handshake, no_answer](asio::cancellation_type) { handshake->settle(Err{no_answer}); });
    }
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    handshake->wait([h](Result<Extensions> r) {
      auto exec = asio::get_associated_executor(*h);
      asio::post(exec, [h, r = std::move(r)]() mutable { (*h)(std::move(r)); });
    });
  };
  auto answered = co_await within(
      kSftpHandshakeTimeout,
      asio::async_initiate<decltype(asio::use_awaitable), void(Result<Extensions>)>(wait, asio::use_awaitable));
  Result<Extensions> outcome = answered ? std::move(*answered) : Result<Extensions>(Err{no_answer});

  std::shared_ptr<SftpClient> client(new SftpClient(std::move(connection), core));
  if (!outcome) {
    // The client's end closes the channel, which is not used again.
    co_return Err{KorvaneError::sftp("Failed to create SFTP session: " + outcome.error())};
  }
  client->extensions_ = std::move(*outcome);
  if (client->offers("limits@openssh.com", "1")) co_await client->adopt_limits();
  co_return client;
}

// limits@openssh.com: the server's largest packet, read and write, and how
// many handles it keeps open; a request that fails leaves the sizes every
// server takes.
asio::awaitable<void> SftpClient::adopt_limits() {
  WireWriter fields;
  fields.text("limits@openssh.com");
  auto reply = co_await request(sftp::kExtended, fields.take());
  if (!reply || reply->type != sftp::kExtendedReply) co_return;
  WireReader in(reply->body.span());
  auto packet = in.u64();
  auto read = in.u64();
  auto write = in.u64();
  if (!packet || !read || !write) co_return;
  read_size_ = chunk_within(*read, *packet);
  write_size_ = chunk_within(*write, *packet);
}

SftpClient::SftpClient(std::shared_ptr<Connection> connection, std::shared_ptr<Core> core)
    : connection_(std::move(connection)), core_(std::move(core)), read_size_(kBaseChunk), write_size_(kBaseChunk) {}

SftpClient::~SftpClient() {
  connection_->submit([core = core_](ssh_session session) {
    if (session && core->channel) core->conn->close_channel(std::exchange(core->channel, nullptr));
    core->fail("SFTP session closed");
  });
}

bool SftpClient::offers(std::string_view name, std::string_view version) const {
  auto it = extensions_.find(name);
  return it != extensions_.end() && it->second == version;
}

asio::awaitable<Result<SftpReply>> SftpClient::request(uint8_t type, Bytes fields) {
  auto start = [core = core_, type, fields = std::move(fields)](std::function<void(Result<SftpReply>)> done) {
    core->send(type, fields.span(), {}, [done](Result<ReplyView> reply) {
      if (!reply) return done(Err{reply.error()});
      done(SftpReply{reply->type, Bytes(reply->body)});
    });
  };
  co_return co_await on_owner_thread<Result<SftpReply>>(*connection_, std::move(start));
}

asio::awaitable<Result<void>> SftpClient::status_request(uint8_t type, Bytes fields) {
  auto reply = co_await request(type, std::move(fields));
  if (!reply) co_return Err{std::move(reply.error())};
  auto status = reply->type == sftp::kStatus ? sftp::read_status(reply->body.span()) : std::nullopt;
  if (status && status->code == sftp::kOk) co_return Result<void>{};
  co_return Err{failure_of({reply->type, reply->body.span()})};
}

asio::awaitable<Result<void>> SftpClient::extended(std::string_view name, Bytes fields) {
  WireWriter out;
  out.text(name);
  out.raw(fields.span());
  co_return co_await status_request(sftp::kExtended, out.take());
}

namespace {

asio::awaitable<Result<Bytes>> handle_of(asio::awaitable<Result<SftpReply>> pending) {
  auto reply = co_await std::move(pending);
  if (!reply) co_return Err{std::move(reply.error())};
  if (reply->type != sftp::kHandle) co_return Err{failure_of({reply->type, reply->body.span()})};
  WireReader in(reply->body.span());
  auto handle = in.string();
  if (!handle) co_return Err{std::string("malformed SFTP handle reply")};
  co_return Bytes(*handle);
}

}  // namespace

asio::awaitable<Result<Bytes>> SftpClient::open_file(std::string_view path, uint32_t flags, const sftp::Attrs& attrs) {
  auto fields = sftp::path_fields(path);
  if (!fields) co_return Err{std::move(fields.error())};
  fields->u32(flags);
  sftp::write_attrs(*fields, attrs);
  co_return co_await handle_of(request(sftp::kOpen, fields->take()));
}

asio::awaitable<Result<Bytes>> SftpClient::open_dir(std::string_view path) {
  auto fields = sftp::path_fields(path);
  if (!fields) co_return Err{std::move(fields.error())};
  co_return co_await handle_of(request(sftp::kOpendir, fields->take()));
}

asio::awaitable<Result<void>> SftpClient::close(Bytes handle) {
  WireWriter fields;
  fields.string(handle.span());
  co_return co_await status_request(sftp::kClose, fields.take());
}

void SftpClient::close_detached(Bytes handle) {
  connection_->submit([core = core_, handle = std::move(handle)](ssh_session session) {
    if (!session) return;
    WireWriter fields;
    fields.string(handle.span());
    core->send(sftp::kClose, fields.bytes().span(), {}, [](Result<ReplyView>) {});
  });
}

asio::awaitable<Result<std::optional<std::vector<sftp::Name>>>> SftpClient::read_dir(const Bytes& handle) {
  WireWriter fields;
  fields.string(handle.span());
  auto reply = co_await request(sftp::kReaddir, fields.take());
  if (!reply) co_return Err{std::move(reply.error())};
  if (reply->type == sftp::kName) {
    auto names = sftp::read_names(reply->body.span());
    if (!names) co_return Err{std::string("malformed SFTP name reply")};
    co_return std::optional<std::vector<sftp::Name>>(std::move(*names));
  }
  auto status = reply->type == sftp::kStatus ? sftp::read_status(reply->body.span()) : std::nullopt;
  if (status && status->code == sftp::kEof) co_return std::optional<std::vector<sftp::Name>>();
  co_return Err{failure_of({reply->type, reply->body.span()})};
}

asio::awaitable<Result<std::optional<sftp::Attrs>>> SftpClient::stat(std::string_view path, bool follow_links) {
  auto fields = sftp::path_fields(path);
  if (!fields) co_return Err{std::move(fields.error())};
  auto reply = co_await request(follow_links ? sftp::kStat : sftp::kLstat, fields->take());
  if (!reply) co_return Err{std::move(reply.error())};
  if (reply->type == sftp::kAttrs) {
    WireReader in(reply->body.span());
    auto attrs = sftp::read_attrs(in);
    if (!attrs) co_return Err{std::string("malformed SFTP attributes reply")};
    co_return std::optional<sftp::Attrs>(*attrs);
  }
  auto status = reply->type == sftp::kStatus ? sftp::read_status(reply->body.span()) : std::nullopt;
  if (status && status->code == sftp::kNoSuchFile) co_return std::optional<sftp::Attrs>();
  co_return Err{failure_of({reply->type, reply->body.span()})};
}

asio::awaitable<Result<std::string>> SftpClient::real_path(std::string_view path) {
  auto fields = sftp::path_fields(path);
  if (!fields) co_return Err{std::move(fields.error())};
  auto reply = co_await request(sftp::kRealpath, fields->take());
  if (!reply) co_return Err{std::move(reply.error())};
  if (reply->type != sftp::kName) co_return Err{failure_of({reply->type, reply->body.span()})};
  auto names = sftp::read_names(reply->body.span());
  if (!names) co_return Err{std::string("malformed SFTP name reply")};
  if (names->empty()) co_return Err{std::string("the server named no path")};
  co_return std::move(names->front().filename);
}

asio::awaitable<Result<Bytes>> SftpClient::read(const Bytes& handle, uint64_t offset, uint64_t limit) {
  auto download = std::make_shared<Download>();
  download->core = core_;
  download->handle = handle;
  download->base = offset;
  download->chunk = read_size_;
  download->end = std::min(limit, std::numeric_limits<uint64_t>::max() - offset);
  auto start = [download](std::function<void(Result<Bytes>)> done) {
    download->done = std::move(done);
    if (download->end > download->chunk) download->ask_size();
    download->pump();
  };
  co_return co_await on_owner_thread<Result<Bytes>>(*connection_, std::move(start));
}

asio::awaitable<Result<void>> SftpClient::write(const Bytes& handle, std::shared_ptr<const Bytes> data) {
  auto upload = std::make_shared<Upload>();
  upload->core = core_;
  upload->handle = handle;
  upload->data = std::move(data);
  upload->chunk = std::min(write_size_, kBaseChunk);
  auto start = [upload](std::function<void(Result<void>)> done) {
    upload->done = std::move(done);
    upload->pump();
  };
  co_return co_await on_owner_thread<Result<void>>(*connection_, std::move(start));
}

}  // namespace korvane::ssh
