/*
 * Runs a fake TDS server on loopback for tests, plus free functions that build the little-endian,
 * UTF-16 token bytes a test hands back as replies. The constructor binds a kernel-chosen port and
 * starts an accept thread, and each connection then gets its own thread running `serve`. `serve`
 * answers prelogin, may switch to TLS, records the login fields, then loops: it reads a batch,
 * asks the handler for a reply and writes it back. Settings and the per-connection `FakeSession`
 * records live in one `State` shared through `shared_ptr` and guarded by its mutex. The destructor
 * stops accepting, unblocks every session and joins all threads.
 */
#include "db/mssql/tds_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "unicode_text.h"

namespace korvane::test::tds {

using korvane::utf16le_from_utf8;
using korvane::utf8_from_utf16le;

// Low byte first, so u16(0x1234) gives bytes 34 12, and each wider width puts its low half before
// its high half.
std::string u16(uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string u32(uint32_t v) { return u16(static_cast<uint16_t>(v)) + u16(static_cast<uint16_t>(v >> 16)); }
std::string u64(uint64_t v) { return u32(static_cast<uint32_t>(v)) + u32(static_cast<uint32_t>(v >> 32)); }

std::string utf16(const std::string& text) {
  std::vector<uint8_t> units = utf16le_from_utf8(text);
  return std::string(units.begin(), units.end());
}

namespace {

// Bad UTF-16 yields marker text instead of failing, so a recorded session still shows something.
std::string from_utf16(const std::string& bytes) {
  auto text = utf8_from_utf16le(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  return text.value_or("<not UTF-16>");
}

// Does no bounds check, so at + 1 must lie inside b.
uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

}  // namespace

// The one-byte prefix counts UTF-16 code units, not bytes, so "abc" gives 03 followed by six
// bytes.
std::string b_varchar(const std::string& text) {
  std::string units = utf16(text);
  return std::string(1, static_cast<char>(units.size() / 2)) + units;
}
std::string us_varchar(const std::string& text) {
  std::string units = utf16(text);
  return u16(static_cast<uint16_t>(units.size() / 2)) + units;
}

// Token 0x81 and a two-byte column count, then for each column four zero bytes, flags 0x0001, the
// caller's type_info bytes as given, and the name with a one-byte length.
std::string colmetadata(const std::vector<FakeColumn>& columns) {
  std::string out = "\x81" + u16(static_cast<uint16_t>(columns.size()));
  for (const auto& c : columns) out += u32(0) + u16(0x0001) + c.type_info + b_varchar(c.name);
  return out;
}

// Values must already be encoded for their column type and come in the metadata's order, since
// nothing separates them.
std::string row(const std::vector<std::string>& values) {
  std::string out = "\xD1";
  for (const auto& v : values) out += v;
  return out;
}

// Thirteen bytes: the token byte, status, 0x00C1 and a 64-bit count.
std::string done(uint16_t status, uint64_t count, uint8_t token) {
  return std::string(1, static_cast<char>(token)) + u16(status) + u16(0xC1) + u64(count);
}

namespace {
std::string message_token(uint8_t token, int32_t number, const std::string& text, uint8_t severity) {
  std::string body = u32(static_cast<uint32_t>(number)) + std::string(1, '\x01') +
                     std::string(1, static_cast<char>(severity)) + us_varchar(text) + b_varchar("fake") +
                     b_varchar("") + u32(1);
  return std::string(1, static_cast<char>(token)) + u16(static_cast<uint16_t>(body.size())) + body;
}
}  // namespace

std::string error_token(int32_t number, const std::string& text, uint8_t severity) {
  return message_token(0xAA, number, text, severity);
}
std::string info_token(int32_t number, const std::string& text) { return message_token(0xAB, number, text, 0); }

// Interface byte 1, version bytes 04 00 00 74, program name "fake" and program version 10 00 00
// 00, with a length that excludes the token byte and the length itself.
std::string login_ack() {
  std::string body = std::string(1, '\x01') + std::string("\x04\x00\x00\x74", 4) + b_varchar("fake") +
                     std::string("\x10\x00\x00\x00", 4);
  return "\xAD" + u16(static_cast<uint16_t>(body.size())) + body;
}

// The accept thread's lambda holds its own shared_ptr to this State. `stopping` is atomic so loops
// can test it without the mutex, and the mutex guards every other changing member.
struct TdsFake::State {
  std::mutex mutex;
  Handler handler;
  std::optional<uint8_t> encryption_answer;
  std::string login_reply;
  size_t packet_size = 4096;
  // Serve threads keep an index into this vector, not a reference, because emplace_back may move
  // its elements.
  std::vector<FakeSession> sessions;
  std::vector<int> open_sockets;
  std::vector<std::thread> threads;
  std::atomic<bool> stopping = false;
  int listener = -1;
  SSL_CTX* tls = nullptr;

  // One client connection: plain until the handshake, then through TLS.
  struct Io {
    // The socket stays listed in open_sockets and is closed only by the destructor.
    int fd;
    SSL* ssl = nullptr;

    // Loops because a read may return fewer bytes than asked. Zero (the peer closed) or an error
    // throws, which ends `serve`.
    void read_exact(char* into, size_t n) {
      while (n > 0) {
        ssize_t got = ssl ? SSL_read(ssl, into, static_cast<int>(n)) : ::read(fd, into, n);
        if (got <= 0) throw std::runtime_error("closed");
        into += got;
        n -= static_cast<size_t>(got);
      }
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process.
    void write_all(const std::string& bytes) {
      size_t at = 0;
      while (at < bytes.size()) {
        ssize_t put = ssl ? SSL_write(ssl, bytes.data() + at, static_cast<int>(bytes.size() - at))
                          : ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (put <= 0) throw std::runtime_error("closed");
        at += static_cast<size_t>(put);
      }
    }
    // One message: its packets' payloads joined; the first packet's type.
    std::pair<uint8_t, std::string> read_message() {
      std::string payload;
      uint8_t type = 0;
      while (true) {
        char header[8];
        read_exact(header, 8);
        type = static_cast<uint8_t>(header[0]);
        // The length is big-endian and includes the 8-byte header, and bit 0 of the status byte
        // marks the last packet of a message.
        size_t length = (static_cast<uint8_t>(header[2]) << 8) | static_cast<uint8_t>(header[3]);
        // Rejecting lengths below 8 keeps length - 8 from wrapping around.
        if (length < 8) throw std::runtime_error("bad packet");
        std::string part(length - 8, '\0');
        read_exact(part.data(), part.size());
        payload += part;
        if (header[1] & 1) return {type, payload};
      }
    }
  };

  // Splits a payload into packets of at most `size` bytes, header included, so size must exceed 8.
  // A 5000-byte payload at 4096 gives 4088 + 912 bytes with status 0 then 1 and ids 1 then 2. The
  // do-while still sends one header-only last packet for an empty payload.
  static std::string packets(uint8_t type, const std::string& payload, size_t size) {
    std::string out;
    size_t room = size - 8;
    size_t at = 0;
    uint8_t id = 1;
    do {
      size_t n = std::min(room, payload.size() - at);
      bool last = at + n == payload.size();
      out += static_cast<char>(type);
      out += static_cast<char>(last ? 1 : 0);
      out += static_cast<char>((n + 8) >> 8);
      out += static_cast<char>(n + 8);
      out += std::string("\x00\x33", 2);  // server process id
      out += static_cast<char>(id++);
      out += '\0';
      out += payload.substr(at, n);
      at += n;
    } while (at < payload.size());
    return out;
  }

  size_t current_packet_size() {
    std::lock_guard lock(mutex);
    return packet_size;
  }

  // During the handshake, TLS records travel inside 0x12 packets through memory BIOs. Each round
  // steps OpenSSL, sends what it produced and feeds the client's next message back in, until it
  // succeeds.
  void handshake(Io& io) {
    // Freed here when the client gives up during the handshake (a refused
    // certificate), else owned by `io` from the end of it.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls), &SSL_free);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // SSL_set_bio hands both BIOs to `ssl`, so they are freed along with it.
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_accept_state(ssl.get());
    auto flush = [&] {
      std::string pending;
      char chunk[16384];
      int n = 0;
      while ((n = BIO_read(out, chunk, sizeof chunk)) > 0) pending.append(chunk, static_cast<size_t>(n));
      // Handshake packets always use 4096, whatever set_packet_size holds.
      if (!pending.empty()) io.write_all(packets(0x12, pending, 4096));
    };
    while (true) {
      int r = SSL_do_handshake(ssl.get());
      flush();
      if (r == 1) break;
      // Any state other than waiting for input throws, which ends the session.
      if (SSL_get_error(ssl.get(), r) != SSL_ERROR_WANT_READ) throw std::runtime_error("handshake failed");
      auto [type, payload] = io.read_message();
      BIO_write(in, payload.data(), static_cast<int>(payload.size()));
    }
    // Later records go over the socket as they are, no longer wrapped in packets.
    SSL_set_fd(ssl.get(), io.fd);  // from now on TLS straight over the socket
    io.ssl = ssl.release();
  }

  // Option entries for version (offset 11, length 6) and encryption (offset 17, length 1), then
  // 0xFF. The 5 + 5 + 1 header bytes put the version at 11 and the encryption byte at 17.
  static std::string prelogin_answer(uint8_t encryption) {
    std::string version("\x10\x00\x00\x00\x00\x00", 6);
    std::string out;
    out += '\x00' + std::string("\x00\x0B\x00\x06", 4);
    out += '\x01' + std::string("\x00\x11\x00\x01", 4);
    out += '\xFF';
    out += version;
    out += static_cast<char>(encryption);
    return out;
  }

  void serve(int fd, size_t index) {
    Io io{fd};
    try {
      auto [type, prelogin] = io.read_message();
      // Stays 0xFF when the client sends no encryption option. Entries are 5 bytes with big-endian
      // offsets, scanned up to the 0xFF terminator.
      uint8_t asked = 0xFF;
      for (size_t at = 0; at + 5 <= prelogin.size() && static_cast<uint8_t>(prelogin[at]) != 0xFF; at += 5) {
        size_t offset = (static_cast<uint8_t>(prelogin[at + 1]) << 8) | static_cast<uint8_t>(prelogin[at + 2]);
        if (prelogin[at] == 0x01 && offset < prelogin.size()) asked = static_cast<uint8_t>(prelogin[offset]);
      }
      uint8_t answer = asked;
      {
        std::lock_guard lock(mutex);
        sessions[index].client_encryption = asked;
        if (encryption_answer) answer = *encryption_answer;
      }
      io.write_all(packets(0x04, prelogin_answer(answer), 4096));
      // For example, client 0 with a forced answer of 1 gets TLS, while client 2 with a forced
      // answer of 3 stays plain.
      bool encrypt = (answer == 0x01 || answer == 0x03) && asked != 0x02;
      if (encrypt) {
        handshake(io);
        std::lock_guard lock(mutex);
        sessions[index].tls = true;
      }
      auto [login_type, login] = io.read_message();
      // Slot n's offset and length (in characters) sit at byte 36 + 4n. An offset past the end
      // makes substr throw, which ends the session.
      auto field = [&](size_t slot) {
        size_t offset = le16(login, 36 + slot * 4);
        size_t units = le16(login, 38 + slot * 4);
        return login.substr(offset, units * 2);
      };
      std::string password = field(2);
      // XOR with 0xA5, then swap the nibbles: 0xB3 becomes 0x16, then 0x61.
      for (char& c : password) {
        auto b = static_cast<uint8_t>(static_cast<uint8_t>(c) ^ 0xA5);
        c = static_cast<char>(((b << 4) & 0xF0) | (b >> 4));
      }
      std::string login_tokens;
      {
        std::lock_guard lock(mutex);
        auto& s = sessions[index];
        s.user = from_utf16(field(1));
        s.password = from_utf16(password);
        s.server_name = from_utf16(field(4));
        s.database = from_utf16(field(8));
        // Unless a test set login_reply, the reply is a login ack followed by a zero done.
        login_tokens = login_reply.empty() ? login_ack() + done(0, 0) : login_reply;
      }
      io.write_all(packets(0x04, login_tokens, current_packet_size()));
      // `stopping` is checked only between messages; a blocked read ends when the destructor shuts
      // the socket.
      while (!stopping) {
        auto [batch_type, batch] = io.read_message();
        // The first four bytes give the little-endian length of the header block, of which only
        // the low two are read. Shorter batches count as having no headers, and std::min keeps
        // substr from throwing.
        size_t headers = batch.size() >= 4 ? static_cast<uint8_t>(batch[0]) | (static_cast<uint8_t>(batch[1]) << 8) : 0;
        std::string text = from_utf16(batch.substr(std::min(headers, batch.size())));
        Handler current;
        {
          std::lock_guard lock(mutex);
          sessions[index].batches.push_back(text);
          current = handler;
        }
        FakeReply reply = current ? current(text) : FakeReply{.tokens = done(0, 0)};
        // Raw bytes skip packet framing, so a test can send hand-built packets, and `close` then
        // ends the session.
        if (!reply.raw.empty()) {
          io.write_all(reply.raw);
          if (reply.close) break;
          continue;
        }
        io.write_all(packets(0x04, reply.tokens, current_packet_size()));
      }
    } catch (const std::exception&) {
      // The client went away or sent what this fake does not read.
    }
    // The fd is only shut down here; the destructor closes it because it stays in open_sockets.
    if (io.ssl) SSL_free(io.ssl);
    ::shutdown(fd, SHUT_RDWR);
  }

  void run() {
    while (!stopping) {
      int fd = ::accept(listener, nullptr, nullptr);
      // The destructor's shutdown of the listener makes accept fail so the loop sees `stopping`. A
      // connection accepted after that is closed and not recorded.
      if (fd < 0 || stopping) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      std::lock_guard lock(mutex);
      open_sockets.push_back(fd);
      sessions.emplace_back();
      // The thread starts under the lock, so its first locked step waits until this iteration
      // releases it.
      threads.emplace_back([this, fd, index = sessions.size() - 1] { serve(fd, index); });
    }
  }
};

TdsFake::TdsFake(std::string cert_file, std::string key_file) : state_(std::make_shared<State>()) {
  state_->tls = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_max_proto_version(state_->tls, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(state_->tls, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(state_->tls, key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("the fake's certificate did not load");
  // Port 0 lets the kernel choose, and getsockname then reads the chosen port into port_.
  state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state_->listener, 64) != 0)
    throw std::runtime_error("the fake cannot listen");
  socklen_t length = sizeof address;
  ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([state = state_] { state->run(); });
}

// Joining the accept thread first means no new thread is added while sockets are shut. The threads
// are joined outside the lock because serve threads take it.
TdsFake::~TdsFake() {
  state_->stopping = true;
  ::shutdown(state_->listener, SHUT_RDWR);
  thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    for (int fd : state_->open_sockets) ::shutdown(fd, SHUT_RDWR);
    threads.swap(state_->threads);
  }
  for (auto& t : threads) t.join();
  // All threads are joined by now, so the list is read without the lock.
  for (int fd : state_->open_sockets) ::close(fd);
  ::close(state_->listener);
  SSL_CTX_free(state_->tls);
}

// Used for each batch read after this call, in every open session.
void TdsFake::set_handler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}
// Applies to connections whose prelogin comes later; nullopt echoes the client's choice.
void TdsFake::set_encryption_answer(std::optional<uint8_t> answer) {
  std::lock_guard lock(state_->mutex);
  state_->encryption_answer = answer;
}
void TdsFake::set_login_reply(std::string tokens) {
  std::lock_guard lock(state_->mutex);
  state_->login_reply = std::move(tokens);
}
// Used for login and batch replies; handshake packets stay at 4096.
void TdsFake::set_packet_size(size_t size) {
  std::lock_guard lock(state_->mutex);
  state_->packet_size = size;
}
// Returns a copy taken under the lock.
std::vector<FakeSession> TdsFake::sessions() const {
  std::lock_guard lock(state_->mutex);
  return state_->sessions;
}
// Keeps the session records and their login fields, clearing only their batches.
void TdsFake::reset() {
  std::lock_guard lock(state_->mutex);
  state_->handler = nullptr;
  state_->encryption_answer.reset();
  state_->login_reply.clear();
  state_->packet_size = 4096;
  for (auto& s : state_->sessions) s.batches.clear();
}

}  // namespace korvane::test::tds
