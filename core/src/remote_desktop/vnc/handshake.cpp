/*
 * Performs the RFB opening of a VNC session over a stream from transport. It reads the 12-byte
 * version and replies to it, then negotiates a security type and runs that type's sign-in: the
 * 16-byte challenge of VNC authentication, Tight's nested lists, or a key exchange for Apple
 * Remote Desktop. Next it reads the security result, sends the shared flag and reads ServerInit.
 * start then sends the pixel format, encodings and a full update request, records size and name in
 * the shared state, and spawns the session loop. All reads go through one StreamReader that is
 * handed on to that loop, so no bytes buffered during sign-in are lost. A failed write or closed
 * stream raises StreamClosed, which start turns into a text that depends on the phase.
 */
#include "remote_desktop/vnc/handshake.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "remote_desktop/vnc/input.h"
#include "remote_desktop/vnc/security.h"
#include "remote_desktop/vnc/session.h"
#include "remote_desktop/vnc/stream_reader.h"
#include "system_stats/output_text.h"
#include "text_helpers.h"
#include "util/big_endian.h"

namespace korvane::remote_desktop::vnc {

namespace asio = boost::asio;

namespace {

// Used when the stream closes before a direct connection's version bytes arrive.
constexpr const char* kNothingAnswered =
    "[unreachable] nothing answered on that port \u2014 is the VNC server running? On a Mac, turn on Screen Sharing "
    "(System Settings \u2192 General \u2192 Sharing)";
// Through the gateway nothing tells whether a VNC server listens: the
// gateway ended the connection, for reasons of its own if it gave none.
constexpr const char* kGatewayEnded = "[gateway] the gateway ended the connection before the VNC server answered";
constexpr const char* kClosedDuringSignIn = "[protocol] the VNC server closed the connection during sign-in";
constexpr const char* kPasswordRequired = "[password-required] this VNC server asks for a password";
// Names and reasons may be announced with any length; this much is kept.
constexpr uint32_t kMaxText = 4096;
// Tight lists: this many records are looked at, the rest read and dropped so
// that the stream stays aligned.
constexpr uint32_t kMaxTightRecords = 64;
// Bounds the announced ARD key length, so the two key buffers are at most 1024 bytes each.
constexpr uint16_t kMaxArdKeyLength = 1024;

asio::awaitable<void> write_all(transport::Stream& stream, std::span<const uint8_t> bytes) {
  auto [error, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                               asio::as_tuple(asio::use_awaitable));
  // Every write error becomes StreamClosed, so callers only have one exception to handle.
  if (error) throw StreamClosed();
}

asio::awaitable<void> write_u32(transport::Stream& stream, uint32_t value) {
  std::array<uint8_t, 4> bytes;
  put_be32(bytes.data(), value);
  co_await write_all(stream, bytes);
}

// Up to kMaxText bytes of a text of `length` announced bytes; the rest is
// read and dropped.
asio::awaitable<std::string> read_text(transport::Stream& stream, StreamReader& in, uint32_t length) {
  // For example, length 10000 keeps 4096 bytes and skips the other 5904, so the next field is read
  // at its true offset.
  std::string kept(std::min(length, kMaxText), '\0');
  co_await in.read(stream, reinterpret_cast<uint8_t*>(kept.data()), kept.size());
  co_await in.skip(stream, length - kept.size());
  co_return kept;
}

// A refusal's reason; empty when it cannot be read.
asio::awaitable<std::string> read_reason(transport::Stream& stream, StreamReader& in) {
  std::string reason;
  // A stream that closes while the reason is read gives an empty reason, so the refusal is still
  // reported.
  try {
    uint32_t length = co_await in.read_u32(stream);
    std::string kept(std::min(length, kMaxText), '\0');
    co_await in.read(stream, reinterpret_cast<uint8_t*>(kept.data()), kept.size());
    const std::string text = utf8_lossy(kept);
    reason = system_stats::trim(text);
  } catch (const StreamClosed&) {
  }
  co_return reason;
}

std::string refused(const std::string& reason) {
  return reason.empty() ? std::string("[protocol] the VNC server refused the connection")
                        : "[protocol] the VNC server refused the connection: " + reason;
}

// Tight's list of 16-byte records: the codes of the first kMaxTightRecords.
asio::awaitable<std::vector<uint32_t>> read_tight_list(transport::Stream& stream, StreamReader& in, uint32_t count) {
  std::vector<uint32_t> codes;
  for (uint32_t i = 0; i < count; ++i) {
    if (i < kMaxTightRecords) {
      co_await in.fill(stream, 16);
      // The code is the first four bytes of each record, big-endian; the other twelve are dropped
      // by take.
      codes.push_back(get_be32(in.peek()));
      in.take(16);
    } else {
      // After 64 records the rest are skipped in one step, in 64-bit arithmetic. For example,
      // count 100 reads 64 records and skips 36 × 16 = 576 bytes.
      co_await in.skip(stream, uint64_t{count - i} * 16);
      break;
    }
  }
  co_return codes;
}

struct Credentials {
  std::string user;  // trimmed
  std::string password;
  bool has_user() const { return !user.empty(); }
  bool has_password() const { return !password.empty(); }
};

asio::awaitable<Result<void>> vnc_authentication(transport::Stream& stream, StreamReader& in,
                                                 const Credentials& credentials) {
  std::array<uint8_t, 16> challenge;
  co_await in.read(stream, challenge.data(), challenge.size());
  auto response = des_response(credentials.password, challenge);
  if (!response) co_return Err{response.error()};
  co_await write_all(stream, *response);
  co_return Result<void>{};
}

// Tight security: no tunnel, then None or VNC authentication inside.
// Returns the inner type.
asio::awaitable<Result<uint8_t>> tight_security(transport::Stream& stream, StreamReader& in,
                                                const Credentials& credentials) {
  // Offered tunnels are read only to stay aligned; the answer is always 0, meaning no tunnel.
  uint32_t tunnels = co_await in.read_u32(stream);
  if (tunnels != 0) {
    (void)co_await read_tight_list(stream, in, tunnels);
    co_await write_u32(stream, 0);
  }
  uint32_t count = co_await in.read_u32(stream);
  // An empty list of authentication types means no sign-in.
  if (count == 0) co_return uint8_t{kNone};
  auto codes = co_await read_tight_list(stream, in, count);
  auto has = [&codes](uint32_t code) { return std::find(codes.begin(), codes.end(), code) != codes.end(); };
  uint8_t chosen;
  // None is preferred over VNC authentication even when a password is set.
  if (has(kNone)) {
    chosen = kNone;
  } else if (has(kVncAuth)) {
    if (!credentials.has_password()) co_return Err{kPasswordRequired};
    chosen = kVncAuth;
  } else {
    co_return Err{"[protocol] the VNC server only offers sign-in methods this app does not support"};
  }
  co_await write_u32(stream, chosen);
  co_return chosen;
}

asio::awaitable<Result<void>> ard_sign_in(transport::Stream& stream, StreamReader& in,
                                          const Credentials& credentials) {
  std::array<uint8_t, 2> generator;
  // The server sends a 2-byte generator, a 16-bit key length, and then the prime and its public
  // key, each of that length.
  co_await in.read(stream, generator.data(), generator.size());
  uint16_t key_length = co_await in.read_u16(stream);
  // The length is checked before anything is allocated; 0 and anything over 1024 are rejected.
  if (key_length == 0 || key_length > kMaxArdKeyLength) co_return Err{"[protocol] the Mac sent an invalid sign-in key"};
  std::vector<uint8_t> prime(key_length), server_key(key_length);
  co_await in.read(stream, prime.data(), prime.size());
  co_await in.read(stream, server_key.data(), server_key.size());
  auto answer = ard_answer(generator, prime, server_key, credentials.user, credentials.password);
  if (!answer) co_return Err{answer.error()};
  // The reply is the encrypted credentials followed by the client's public key.
  Bytes message = std::move(answer->credentials);
  message.append(answer->public_key.span());
  co_await write_all(stream, message.span());
  co_return Result<void>{};
}

struct Negotiated {
  uint8_t type = kNone;  // decides the security result: Tight's inner type
  bool tight = false;    // Tight adds fields to the ServerInit
};

// Security negotiation and the chosen type's sign-in.
asio::awaitable<Result<Negotiated>> negotiate(transport::Stream& stream, StreamReader& in, const Version& version,
                                           const Credentials& credentials) {
  uint8_t chosen;
  if (version.index == 0) {
    // RFB 3.3: the server decides.
    uint32_t type = co_await in.read_u32(stream);
    // In 3.3 a type of 0 means refusal, followed by a reason.
    if (type == 0) {
      std::string reason = co_await read_reason(stream, in);
      co_return Err{refused(reason)};
    }
    if (type == kNone) co_return Negotiated{};
    if (type == kVncAuth) {
      if (!credentials.has_password()) co_return Err{kPasswordRequired};
      chosen = kVncAuth;
    } else {
      // The 32-bit type is clamped to a byte only so that choose_security and security_type_name
      // can judge and name it. Either choose_security's own error or the version message is
      // returned, never a session.
      const uint8_t offered[] = {static_cast<uint8_t>(std::min<uint32_t>(type, 255))};
      auto choice = choose_security(offered, false, credentials.has_password());
      if (!choice) co_return Err{choice.error()};
      // Tight and the Mac's sign-in are negotiated in 3.7 and later only.
      co_return Err{fmt::format("[protocol] the VNC server chose sign-in method {} (type {}), which this app only "
                                "uses with protocol version 3.7 or later",
                                security_type_name(offered[0]), type)};
    }
  } else {
    // From index 1 on, the server lists the types it offers and the client answers with one byte.
    uint8_t count = co_await in.read_u8(stream);
    if (count == 0) {
      std::string reason = co_await read_reason(stream, in);
      co_return Err{refused(reason)};
    }
    std::vector<uint8_t> offered(count);
    co_await in.read(stream, offered.data(), offered.size());
    auto choice = choose_security(offered, credentials.has_user(), credentials.has_password());
    if (!choice) co_return Err{choice.error()};
    chosen = *choice;
    co_await write_all(stream, std::span<const uint8_t>(&chosen, 1));
  }

  // The tight flag records the outer choice, while the type becomes Tight's inner type, which
  // decides the sign-in and the security result.
  Negotiated negotiated{chosen, chosen == kTight};
  if (negotiated.tight) {
    auto inner = co_await tight_security(stream, in, credentials);
    if (!inner) co_return Err{inner.error()};
    chosen = negotiated.type = *inner;
  }
  // With None nothing more is exchanged here.
  if (chosen == kVncAuth) {
    auto signed_in = co_await vnc_authentication(stream, in, credentials);
    if (!signed_in) co_return Err{signed_in.error()};
  } else if (chosen == kAppleRemoteDesktop) {
    auto signed_in = co_await ard_sign_in(stream, in, credentials);
    if (!signed_in) co_return Err{signed_in.error()};
  }
  co_return negotiated;
}

asio::awaitable<Result<void>> security_result(transport::Stream& stream, StreamReader& in, const Version& version,
                                              uint8_t chosen) {
  // The result word is read after VNC authentication or ARD in any version, and after None only at
  // index 2. For example, 3.3 with None sends no result.
  if (chosen != kVncAuth && chosen != kAppleRemoteDesktop && version.index != 2) co_return Result<void>{};
  uint32_t result = co_await in.read_u32(stream);
  if (result == 0) co_return Result<void>{};
  // GCC 12 miscompiles co_await inside conditional and braced expressions.
  std::string reason;
  // Only index 2 follows a failure with a reason, and it is used only in the generic refusal text.
  if (version.index == 2) reason = co_await read_reason(stream, in);
  if (chosen == kVncAuth) co_return Err{"[auth] the VNC server did not accept the password"};
  if (chosen == kAppleRemoteDesktop) co_return Err{"[auth-mac] the Mac did not accept the user name and password"};
  co_return Err{refused(reason)};
}

struct ServerInit {
  uint16_t width = 0;
  uint16_t height = 0;
  std::string name;
};

asio::awaitable<Result<ServerInit>> read_server_init(transport::Stream& stream, StreamReader& in, bool tight) {
  const uint8_t shared_flag = 1;  // other viewers stay connected
  co_await write_all(stream, std::span<const uint8_t>(&shared_flag, 1));
  // The fixed part is 24 bytes: width 2, height 2, pixel format 16 and name length 4.
  co_await in.fill(stream, 24);
  ServerInit init;
  init.width = in.u16();
  init.height = in.u16();
  in.take(16);  // the server's pixel format: ours replaces it
  uint32_t name_length = in.u32();
  std::string name = co_await read_text(stream, in, name_length);
  if (tight) {
    co_await in.fill(stream, 8);
    // Tight adds three 16-bit counts and 2 padding bytes, then 16-byte records. For example,
    // counts 3, 2 and 1 mean 96 bytes are skipped.
    uint64_t records = uint64_t{in.u16()} + in.u16() + in.u16();
    in.take(2);
    co_await in.skip(stream, records * 16);
  }
  // The size is checked only after the whole message is consumed.
  if (auto size = check_screen_size(init.width, init.height); !size) co_return Err{size.error()};
  init.name = utf8_lossy(name);
  co_return init;
}

asio::awaitable<Result<ServerInit>> sign_in(transport::Stream& stream, StreamReader& in, const Version& version,
                                            const SessionConfig& config) {
  // The version's 12-byte reply comes first; the server's security messages depend on it.
  co_await write_all(stream, std::span(reinterpret_cast<const uint8_t*>(version.reply().data()), 12));
  // The user name is trimmed but the password is kept exactly as typed.
  const Credentials credentials{std::string(system_stats::trim(config.username)), config.password};
  auto negotiated = co_await negotiate(stream, in, version, credentials);
  if (!negotiated) co_return Err{negotiated.error()};
  if (auto result = co_await security_result(stream, in, version, negotiated->type); !result)
    co_return Err{result.error()};
  co_return co_await read_server_init(stream, in, negotiated->tight);
}

}  // namespace

asio::awaitable<Result<void>> start(transport::Stream stream, const SessionConfig& config,
                                    std::shared_ptr<CommandQueue> commands, std::shared_ptr<Shared> shared) {
  StreamReader in;
  std::array<uint8_t, 12> version_text;
  try {
    co_await in.read(stream, version_text.data(), version_text.size());
  } catch (const StreamClosed&) {
    // A close before any version bytes arrive is read as no server, and the text depends on
    // whether a gateway sits in between.
    co_return Err{config.gateway ? kGatewayEnded : kNothingAnswered};
  }
  auto version = read_version(version_text);
  if (!version) co_return Err{version.error()};

  std::optional<ServerInit> init;
  try {
    auto signed_in = co_await sign_in(stream, in, *version, config);
    if (!signed_in) co_return Err{signed_in.error()};
    init = std::move(*signed_in);
    // Our pixel format, the encodings we decode, and the first (whole) picture.
    Bytes first;
    set_pixel_format(first);
    set_encodings(first);
    // false makes the first request non-incremental, covering the whole screen.
    update_request(first, false, init->width, init->height);
    co_await write_all(stream, first.span());
  } catch (const StreamClosed&) {
    // Any close from sign-in through the first write gives this one text; an Err from sign_in has
    // already returned.
    co_return Err{kClosedDuringSignIn};
  }
  // The shared state gets the size and name before the loop starts, so status reads them at once.
  shared->set_connected_named(init->width, init->height, init->name);
  // The reader is moved on with its buffer, so bytes already read past ServerInit reach the loop.
  spawn_session(std::move(stream), std::move(in), init->width, init->height, std::move(commands), std::move(shared));
  co_return Result<void>{};
}

}  // namespace korvane::remote_desktop::vnc
