#include "db/sql/pg_wire_fake.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "support/loopback.h"

namespace korvane::test {

namespace {

constexpr uint32_t kSslRequest = 80877103, kGssRequest = 80877104, kCancelRequest = 80877102;
constexpr uint32_t kTextOid = 25;

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}
uint32_t get32(std::string_view in, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(in[at + i]);
  return v;
}

// A message: its type, its length (which counts itself) and its body.
std::string message(char type, std::string_view body) {
  std::string out(1, type);
  put32(out, static_cast<uint32_t>(body.size() + 4));
  out += body;
  return out;
}

std::string row_description(uint16_t format) {
  std::string body;
  put16(body, 1);
  body += "x";
  body += '\0';
  put32(body, 0);  // no table
  put16(body, 0);
  put32(body, kTextOid);
  put16(body, 0xFFFF);  // variable length
  put32(body, 0xFFFFFFFF);
  put16(body, format);
  return message('T', body);
}

std::string ready() { return message('Z', "I"); }

bool read_exact(int fd, char* into, size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, into, n, 0);
    if (got <= 0) return false;
    into += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

}  // namespace

struct PgWireFake::Session {
  uint32_t pid;
  uint32_t key;
  std::atomic<bool> cancelled{false};
};

PgWireFake::PgWireFake(Behaviour behaviour) : behaviour_(behaviour) {
  listener_ = listen_loopback(port_, 16);
  acceptor_ = std::thread([this] { accept_loop(); });
}

PgWireFake::~PgWireFake() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : accepted_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : threads_) thread.join();
  ::close(listener_);
}

void PgWireFake::accept_loop() {
  while (!stopping_) {
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    accepted_.push_back(fd);
    threads_.emplace_back([this, fd] {
      serve(fd);
      std::lock_guard done(mutex_);
      std::erase(accepted_, fd);
      ::close(fd);
    });
  }
}

void PgWireFake::take_cancel(int fd) {
  char request[8];
  if (!read_exact(fd, request, sizeof request)) return;
  std::string_view body(request, sizeof request);
  std::lock_guard lock(mutex_);
  for (const auto& session : sessions_) {
    if (session->pid == get32(body, 0) && session->key == get32(body, 4)) {
      session->cancelled = true;
      ++cancels_;
    }
  }
}

void PgWireFake::serve(int fd) {
  // The start-up packet, after any encryption request (refused).
  while (true) {
    char head[8];
    if (!read_exact(fd, head, sizeof head)) return;
    uint32_t length = get32({head, 8}, 0), code = get32({head, 8}, 4);
    if (code == kCancelRequest) return take_cancel(fd);
    if (code == kSslRequest || code == kGssRequest) {
      if (!send_all(fd, "N")) return;
      continue;
    }
    if (length < 8 || length > 10000) return;
    std::string rest(length - 8, '\0');
    if (!read_exact(fd, rest.data(), rest.size())) return;
    break;
  }
  auto session = std::make_shared<Session>();
  {
    std::lock_guard lock(mutex_);
    session->pid = static_cast<uint32_t>(1000 + sessions_.size());
    session->key = 0x5EC0000 + session->pid;
    sessions_.push_back(session);
  }
  ++open_sessions_;
  std::string hello;
  std::string auth_ok;
  put32(auth_ok, 0);
  hello += message('R', auth_ok);
  for (auto [name, value] : {std::pair{"server_version", "15.0"}, {"client_encoding", "UTF8"},
                             {"standard_conforming_strings", "on"}, {"integer_datetimes", "on"}}) {
    hello += message('S', std::string(name) + '\0' + value + '\0');
  }
  std::string key_data;
  put32(key_data, session->pid);
  put32(key_data, session->key);
  hello += message('K', key_data);
  hello += ready();
  bool silent = false;  // once an Execute went unanswered
  bool control = false;  // the statement last parsed opens a transaction
  // After an error the server skips what the client sent up to its next
  // Sync, as PostgreSQL does: a client may have sent more behind the
  // statement that failed.
  bool failed = false;
  bool open = send_all(fd, hello);
  while (open && !stopping_) {
    char head[5];
    if (!read_exact(fd, head, sizeof head)) break;
    uint32_t length = get32({head, 5}, 1);
    if (length < 4 || length > (1u << 20)) break;
    std::string body(length - 4, '\0');
    if (!read_exact(fd, body.data(), body.size())) break;
    if (silent || (failed && head[0] != 'S')) continue;
    std::string out;
    switch (head[0]) {
      case 'P': {
        std::string_view query(body);
        query.remove_prefix(std::min(query.size(), query.find('\0') + 1));
        control = query.starts_with("BEGIN");
        out = message('1', "");
        break;
      }
      case 'B': out = message('2', ""); break;
      case 'C': out = message('3', ""); break;
      case 'D':
        if (!body.empty() && body[0] == 'S') {
          std::string no_parameters;
          put16(no_parameters, 0);
          out = message('t', no_parameters) + row_description(0);
        } else {
          out = control ? message('n', "") : row_description(1);
        }
        break;
      case 'S':
        failed = false;
        out = ready();
        break;
      case 'Q': out = message('C', std::string("ROLLBACK") + '\0') + ready(); break;
      case 'X': open = false; break;
      case 'E': {
        ++executes_;
        session->cancelled = false;
        if (control) {
          out = message('C', std::string("BEGIN") + '\0');
          break;
        }
        if (behaviour_.execute == Execute::NoAnswer) {
          silent = true;
          break;
        }
        if (behaviour_.execute == Execute::HugeField) {
          std::string head_of_row;
          put16(head_of_row, 1);
          put32(head_of_row, static_cast<uint32_t>(behaviour_.field_bytes));
          std::string start(1, 'D');
          put32(start, static_cast<uint32_t>(4 + head_of_row.size() + behaviour_.field_bytes));
          open = send_all(fd, start + head_of_row);
          const std::string chunk(1 << 20, 'x');
          for (size_t left = behaviour_.field_bytes; open && left > 0;) {
            size_t n = std::min(left, chunk.size());
            open = send_all(fd, std::string_view(chunk).substr(0, n));
            left -= n;
          }
          out = message('C', std::string("SELECT 1") + '\0');
          break;
        }
        std::string row_body;
        put16(row_body, 1);
        put32(row_body, 3);
        row_body += "row";
        const std::string one = message('D', row_body);
        // Paced a little below what a client under the sanitizers reads, so
        // that little is in flight when the cancel comes, as with a server
        // producing rows as it finds them. One that honours the cancel goes
        // quiet once far past any row limit of the tests (some 9,000 rows)
        // and waits for it: a client that a busy machine slowed for seconds
        // then finds no more than that to read after its cancel, not the
        // megabytes loopback buffers hold, and its wait for the end stays
        // within the time it gives the server.
        std::string batch;
        while (batch.size() < 16 * 1024) batch += one;
        constexpr int kBatchesBeforeWaiting = 8;
        for (int sent = 0; open && !stopping_ && !(behaviour_.honour_cancel && session->cancelled); ++sent) {
          if (!behaviour_.honour_cancel || sent < kBatchesBeforeWaiting) open = send_all(fd, batch);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::string error = "SERROR";
        error += '\0';
        error += "C57014";
        error += '\0';
        error += "Mcanceling statement due to user request";
        error += '\0';
        error += '\0';
        out = message('E', error);
        failed = true;
        break;
      }
      default: break;
    }
    if (open && !out.empty()) open = send_all(fd, out);
  }
  --open_sessions_;
}

}  // namespace korvane::test
