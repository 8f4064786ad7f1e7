/*
 * Talks to an SSH agent over a Unix stream socket with blocking calls. connect opens the socket
 * with a 60-second send and receive limit. request frames one message with a four-byte big-endian
 * length and reads back one length-prefixed answer. list_identities and change build on request to
 * check the answer's type byte, and identities_in_answer walks an identities answer into views
 * over its buffer. write_fully and read_fully loop until every byte has moved, retrying
 * interrupted calls.
 */
#include "ssh/agent_client.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "ssh_keys/wire.h"
#include "util/files.h"

namespace korvane::ssh {

namespace {

// An agent that has stopped answering must not hold a sign-in for ever;
// this still leaves a user time to answer an agent's confirmation prompt.
constexpr timeval kIoLimit{60, 0};

Result<void> write_fully(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Once SO_SNDTIMEO or SO_RCVTIMEO runs out, the call fails with EAGAIN, so that case is
    // reported as a timeout.
    if (n < 0) return Err{files::error_text(errno == EAGAIN ? ETIMEDOUT : errno)};
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

Result<void> read_fully(int fd, uint8_t* out, size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{files::error_text(errno == EAGAIN ? ETIMEDOUT : errno)};
    // recv returning 0 means the agent closed its end; without this check the loop would never
    // end.
    if (n == 0) return Err{std::string("the agent closed the connection")};
    out += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::vector<AgentIdentity> identities_in_answer(std::span<const uint8_t> answer) {
  std::vector<AgentIdentity> out;
  // Five bytes is the type byte plus the four-byte count; anything shorter, or of another type,
  // gives an empty list.
  if (answer.size() < 5 || answer[0] != SSH_AGENT_IDENTITIES_ANSWER) return out;
  ssh_keys::WireReader in(answer.subspan(1));
  auto count = in.u32();
  // A count larger than the entries actually present is harmless: the walk stops at the first
  // field that cannot be read.
  for (uint32_t i = 0; count && i < *count; ++i) {
    auto blob = in.string();
    auto comment_length = blob ? in.u32() : std::nullopt;
    if (!comment_length) break;
    // A comment cut short still leaves its key usable; the walk ends there.
    auto comment = in.raw(*comment_length);
    // When the comment length overruns the buffer, the rest of the buffer becomes the comment, so
    // a length of 10 with 4 bytes left gives a 4-byte comment.
    out.push_back({*blob, comment ? *comment : in.raw(in.remaining()).value()});
    if (!comment) break;
  }
  return out;
}

Result<AgentClient, int> AgentClient::connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the terminating zero, which the zeroed addr already supplies.
  if (path.size() >= sizeof addr.sun_path) return Err{ENAMETOOLONG};
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Err{errno};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &kIoLimit, sizeof kIoLimit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kIoLimit, sizeof kIoLimit);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Err{errno};
  return AgentClient(std::move(fd));
}

Result<Bytes> AgentClient::request(std::span<const uint8_t> message) {
  ssh_keys::WireWriter framed;
  framed.string(message);
  if (auto sent = write_fully(fd_.get(), framed.bytes().span()); !sent.ok()) return Err{std::move(sent.error())};
  uint8_t header[4];
  if (auto got = read_fully(fd_.get(), header, 4); !got.ok()) return Err{std::move(got.error())};
  // Example: header bytes 00 00 01 00 give a length of 256.
  size_t length = (size_t{header[0]} << 24) | (size_t{header[1]} << 16) | (size_t{header[2]} << 8) | header[3];
  if (length > kMaxAgentAnswer) return Err{"agent answer of " + std::to_string(length) + " bytes"};
  Bytes answer(length);
  if (auto got = read_fully(fd_.get(), answer.data(), length); !got.ok()) return Err{std::move(got.error())};
  return answer;
}

Result<Bytes> AgentClient::list_identities() {
  const uint8_t message[] = {SSH_AGENTC_REQUEST_IDENTITIES};
  auto answer = request(message);
  // Only a successful exchange is checked; a failed request passes its own error through
  // unchanged.
  if (answer.ok() && (answer->empty() || (*answer)[0] != SSH_AGENT_IDENTITIES_ANSWER)) {
    return Err{std::string("the agent refused to list its identities")};
  }
  return answer;
}

Result<bool> AgentClient::change(std::span<const uint8_t> message) {
  auto answer = request(message);
  if (!answer.ok()) return Err{std::move(answer.error())};
  // An empty answer, or any other type such as SSH_AGENT_FAILURE, gives false rather than an
  // error.
  return !answer->empty() && (*answer)[0] == SSH_AGENT_SUCCESS;
}

}  // namespace korvane::ssh
