// The bridge through its real exports and frame, seen from the fake GUI.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "async/cpus.h"
#include "async/time_limit.h"
#include "bridge/call.h"
#include "bridge/memory_return.h"
#include "bridge/stream_sink.h"
#include "support/fake_gui.h"
#include "terminal_support.h"

namespace korvane::api::testing {

// Api functions that exist only for these tests, dispatched through the
// same frame as the real exports.
std::string echo_text(std::string s) { return s; }
std::optional<std::string> echo_optional(std::optional<std::string> s) { return s; }
Bytes echo_bytes(Bytes b) { return b; }
std::vector<std::string> echo_texts(std::vector<std::string> t) { return t; }
std::vector<std::string> many_texts(int32_t count) {
  return std::vector<std::string>(static_cast<size_t>(count), std::string(40, 'x'));
}
int32_t key_type_value(FfiKeyType t) { return static_cast<int32_t>(t); }
uint32_t big_u32() { return 4000000000u; }
Result<void> fails() { return Err{"it failed"}; }
Result<std::string> succeeds() { return std::string("fine"); }
int panics() { throw std::runtime_error("boom"); }
int panics_without_text() { throw 42; }
void nothing() {}
// Texts from outside: whatever bytes they hold.
std::string text_of(Bytes b) { return std::string(b.begin(), b.end()); }
Result<void> fails_with(Bytes b) { return Err{text_of(std::move(b))}; }
// The bytes `copies` times over, in a block that grows piece by piece as a
// command's output does.
TextBlock block_of(Bytes b, int32_t copies) {
  TextBlock block;
  const std::string text = text_of(std::move(b));
  for (int32_t k = 0; k < copies; ++k) block.append(text);
  return block;
}
int panics_with(Bytes b) { throw std::runtime_error(text_of(std::move(b))); }
std::vector<FfiTunnel> two_tunnels() {
  return {{"1", "local", "127.0.0.1:1", "a:1"}, {"2", "remote", "0.0.0.0:2", "b:2"}};
}
FfiFileEntry file_without_time() {
  FfiFileEntry e;
  e.name = "f";
  e.path = "/f";
  return e;
}

std::optional<bridge::StreamSink<Bytes>> kept_sink;
void keep_sink(bridge::StreamSink<Bytes> sink) { kept_sink.emplace(std::move(sink)); }

std::shared_future<void> gate_open;
int blocks_until_gate() {
  gate_open.wait();
  return 1;
}
boost::asio::awaitable<std::string> async_echo(std::string s) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(1));
  co_await t.async_wait(boost::asio::use_awaitable);
  co_return s;
}
boost::asio::awaitable<Result<void>> async_fails() { co_return Err{"async failure"}; }
// Waits as the calls that wait on a server do: reply after reply, each within
// a time limit, the whole raced against a stop that never comes. Every group
// completes on whichever runtime thread is free.
boost::asio::awaitable<int32_t> limited_waits(int32_t rounds) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  auto waits = [](int32_t rounds) -> asio::awaitable<int32_t> {
    int32_t in_time = 0;
    for (int32_t k = 0; k < rounds; ++k) {
      auto reply = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (co_await within(std::chrono::seconds(60), std::move(reply))) ++in_time;
    }
    co_return in_time;
  };
  asio::steady_timer stop(co_await asio::this_coro::executor, std::chrono::hours(1));
  auto work = waits(rounds);
  auto stopped = stop.async_wait(asio::use_awaitable);
  auto first = co_await (std::move(work) || std::move(stopped));
  co_return first.index() == 0 ? std::get<0>(first) : -1;
}
boost::asio::awaitable<void> async_panics() {
  throw std::runtime_error("async boom");
  co_return;
}

}  // namespace korvane::api::testing

namespace korvane {
namespace {

using test::call;
using test::FakeGui;
using test::Reply;
using test::wire_bytes;
using test::wire_text;
using test::wire_texts;

TEST(Bridge, VersionAndHashThroughExports) {
  Reply r = call([](DartPort p) { wire_korvane_api_get_version(p); });
  EXPECT_EQ(r.kind, 0);
  EXPECT_EQ(r.payload.s, "0.1.0");
  EXPECT_EQ(wire_korvane_api_hash(), -1191749360);
}

TEST(Bridge, RecordDefaultsArriveAsArraysInFieldOrder) {
  Reply serial = call([](DartPort p) { wire_korvane_api_ffi_serial_config_default(p); });
  ASSERT_EQ(serial.kind, 0);
  ASSERT_EQ(serial.payload.items.size(), 6u);
  EXPECT_EQ(serial.payload[0].s, "");
  EXPECT_EQ(serial.payload[1].type, DartCObject_kInt64);  // unsigned 32-bit travels as 64-bit
  EXPECT_EQ(serial.payload[1].i, 9600);
  EXPECT_EQ(serial.payload[2].type, DartCObject_kInt32);
  EXPECT_EQ(serial.payload[2].i, 8);
  EXPECT_EQ(serial.payload[3].i, 1);
  EXPECT_EQ(serial.payload[4].s, "none");
  EXPECT_EQ(serial.payload[5].s, "none");

  Reply telnet = call([](DartPort p) { wire_korvane_api_ffi_telnet_config_default(p); });
  ASSERT_EQ(telnet.payload.items.size(), 5u);
  EXPECT_EQ(telnet.payload[1].i, 23);
  EXPECT_EQ(telnet.payload[2].s, "xterm-256color");
  EXPECT_EQ(telnet.payload[3].i, 80);
  EXPECT_EQ(telnet.payload[4].i, 24);

  Reply stats = call([](DartPort p) { wire_korvane_api_ffi_system_stats_default(p); });
  ASSERT_EQ(stats.payload.items.size(), 32u);
  EXPECT_EQ(stats.payload[1].type, DartCObject_kDouble);
  EXPECT_EQ(stats.payload[22].s, "");
}

TEST(Bridge, ReplyKindsAndValueEncoding) {
  using namespace api::testing;
  Reply ok = call([](DartPort p) { KORVANE_CALL(plain, testing::succeeds, p); });
  EXPECT_EQ(ok.kind, 0);
  EXPECT_EQ(ok.payload.s, "fine");

  Reply err = call([](DartPort p) { KORVANE_CALL(plain, testing::fails, p); });
  EXPECT_EQ(err.kind, 1);
  EXPECT_EQ(err.payload.s, "it failed");

  Reply panic = call([](DartPort p) { KORVANE_CALL(plain, testing::panics, p); });
  EXPECT_EQ(panic.kind, 3);
  EXPECT_EQ(panic.payload.s, "boom");

  Reply placeholder = call([](DartPort p) { KORVANE_CALL(plain, testing::panics_without_text, p); });
  EXPECT_EQ(bridge::panic_text(nullptr), "panic without a message");  // never rethrown
  EXPECT_EQ(placeholder.kind, 3);
  EXPECT_EQ(placeholder.payload.s, "panic without a message");

  Reply none = call([](DartPort p) { KORVANE_CALL(plain, testing::nothing, p); });
  EXPECT_EQ(none.kind, 0);
  EXPECT_TRUE(none.payload.is_null());

  Reply big = call([](DartPort p) { KORVANE_CALL(plain, testing::big_u32, p); });
  EXPECT_EQ(big.payload.type, DartCObject_kInt64);
  EXPECT_EQ(big.payload.i, 4000000000);

  Reply tunnels = call([](DartPort p) { KORVANE_CALL(plain, testing::two_tunnels, p); });
  ASSERT_EQ(tunnels.payload.items.size(), 2u);
  EXPECT_EQ(tunnels.payload[1].items.size(), 4u);
  EXPECT_EQ(tunnels.payload[1][1].s, "remote");

  Reply entry = call([](DartPort p) { KORVANE_CALL(plain, testing::file_without_time, p); });
  ASSERT_EQ(entry.payload.items.size(), 10u);
  EXPECT_TRUE(entry.payload[7].is_null());
}

// The GUI's VM refuses a whole message holding a string that is not UTF-8,
// and a string ends at its first NUL: every text the library sends, a value,
// an error, a panic's or a stream item's, arrives as UTF-8 with U+FFFD in
// place of each invalid sequence and each NUL, and valid text unchanged.
TEST(Bridge, EveryTextArrivesAsUtf8WithoutNul) {
  const std::string ascii_run = "twenty ASCII bytes..";  // past the eight-byte steps
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"a Latin-1 byte", "caf\xE9", "caf" + fffd},
      {"a sequence cut at the end", "ab\xE2\x82", "ab" + fffd},
      {"a sequence cut by another", "\xE2\x82" "a\xF0\x9F\x98", fffd + "a" + fffd},
      {"an overlong form", "\xC0\xAF/\xE0\x80\xAF", fffd + fffd + "/" + fffd + fffd + fffd},
      {"a lone continuation byte", "a\x80z", "a" + fffd + "z"},
      {"a surrogate encoded in UTF-8", "\xED\xA0\x80", fffd + fffd + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"NUL", std::string("a\0b\0", 4), "a" + fffd + "b" + fffd},
      {"NUL after ASCII runs", ascii_run + std::string(1, '\0') + ascii_run, ascii_run + fffd + ascii_run},
      {"a bad byte after ASCII runs", ascii_run + ascii_run + "\xFF", ascii_run + ascii_run + fffd},
      {"valid multi-byte text", ascii_run + "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E \xEF\xBF\xBD",
       ascii_run + "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E \xEF\xBF\xBD"},
      {"empty", "", ""},
  };
  auto& gui = FakeGui::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> bytes(c.in.begin(), c.in.end());
    Reply value = call([&](DartPort p) { KORVANE_CALL(plain, testing::text_of, p, wire_bytes(bytes)); });
    EXPECT_EQ(value.kind, 0);
    EXPECT_EQ(value.payload.s, c.out);
    Reply block = call([&](DartPort p) { KORVANE_CALL(plain, testing::block_of, p, wire_bytes(bytes), 1); });
    EXPECT_EQ(block.kind, 0);
    EXPECT_EQ(block.payload.s, c.out);
    Reply error = call([&](DartPort p) { KORVANE_CALL(plain, testing::fails_with, p, wire_bytes(bytes)); });
    EXPECT_EQ(error.kind, 1);
    EXPECT_EQ(error.payload.s, c.out);
    Reply panic = call([&](DartPort p) { KORVANE_CALL(plain, testing::panics_with, p, wire_bytes(bytes)); });
    EXPECT_EQ(panic.kind, 3);
    // An exception's message is a C string: it ends at the first NUL.
    if (c.in.find('\0') == std::string::npos) {
      EXPECT_EQ(panic.payload.s, c.out);
    }

    DartPort stream = gui.open_port();
    FfiDesktopFrame clipboard;
    clipboard.kind = 2;
    clipboard.text = c.in;
    EXPECT_TRUE(bridge::StreamSink<FfiDesktopFrame>(stream).add(std::move(clipboard)));
    auto items = gui.drain(stream);
    gui.close_port(stream);
    ASSERT_EQ(items.size(), 2u);  // the frame and the close
    EXPECT_EQ(items[0][1][6].s, c.out);
  }
}

// A text built up as a command's output is, past the size from which its
// block is remapped rather than copied as it grows, arrives whole: valid
// text as it came (the block itself becomes the string), a bad byte in it
// repaired.
TEST(Bridge, ATextBlockArrivesWholePastItsRemappedSize) {
  const std::string piece = "0123456789abcdef\xC3\xA9\n";  // 19 bytes, valid
  const std::vector<uint8_t> bytes(piece.begin(), piece.end());
  constexpr int32_t kPieces = 300000;  // 5.4 MiB
  std::string expected;
  for (int32_t k = 0; k < kPieces; ++k) expected += piece;
  Reply whole = call([&](DartPort p) { KORVANE_CALL(plain, testing::block_of, p, wire_bytes(bytes), kPieces); });
  ASSERT_EQ(whole.kind, 0);
  EXPECT_EQ(whole.payload.s, expected);

  const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + 17);  // ends inside the é
  Reply repaired = call([&](DartPort p) { KORVANE_CALL(plain, testing::block_of, p, wire_bytes(cut), kPieces); });
  ASSERT_EQ(repaired.kind, 0);
  EXPECT_EQ(repaired.payload.s.size(), size_t(kPieces) * 19);
  EXPECT_EQ(repaired.payload.s.substr(0, 38), "0123456789abcdef\xEF\xBF\xBD" "0123456789abcdef\xEF\xBF\xBD");
}

// The stand-in refuses what the VM refuses, so that every reply a test reads
// has passed the same check.
TEST(Bridge, FakeGuiRefusesStringsThatAreNotUtf8) {
  auto& gui = FakeGui::instance();
  DartPort port = gui.open_port();
  for (const char* text : {"caf\xE9", "\xED\xA0\x80", "\xC0\xAF", "\xE2\x82", "\xF4\x90\x80\x80", "ok \xE2\x82\xAC"}) {
    DartCObject string{};
    string.type = DartCObject_kString;
    string.value.as_string = text;
    DartCObject* items[] = {&string};
    DartCObject array{};
    array.type = DartCObject_kArray;
    array.value.as_array.length = 1;
    array.value.as_array.values = items;
    EXPECT_EQ(FakeGui::post_function()(port, &array), std::string_view(text).starts_with("ok")) << text;
  }
  gui.close_port(port);
}

TEST(Bridge, ByteListsTravelWithoutCopyAndEmptyOnesAsTypedData) {
  size_t before = FakeGui::instance().external_buffers();
  Reply five = call([](DartPort p) { KORVANE_CALL(plain, testing::echo_bytes, p, wire_bytes({1, 2, 3, 4, 5})); });
  EXPECT_EQ(five.payload.type, DartCObject_kExternalTypedData);
  EXPECT_EQ(five.payload.bytes, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(FakeGui::instance().external_buffers(), before + 1);

  Reply empty = call([](DartPort p) { KORVANE_CALL(plain, testing::echo_bytes, p, wire_bytes({})); });
  EXPECT_EQ(empty.payload.type, DartCObject_kTypedData);
  EXPECT_TRUE(empty.payload.bytes.empty());
}

// What a large reply took (its value, its message's many small blocks) is
// handed back to the system once the reply is posted, as after a close; a
// small reply leaves malloc alone.
TEST(Bridge, ALargeReplyIsGivenBackOnceItIsPosted) {
  // A give-back that an earlier test's large text set off may still be on
  // its way, and would count for this one: wait until none is.
  size_t before = bridge::memory_given_back();
  for (size_t seen = before + 1; seen != before;) {
    seen = before;
    std::this_thread::sleep_for(std::chrono::seconds(3));  // past the give-back's settling time
    before = bridge::memory_given_back();
  }
  Reply large = call([](DartPort p) { KORVANE_CALL(plain, testing::many_texts, p, 100000); });
  ASSERT_EQ(large.payload.items.size(), 100000u);
  EXPECT_TRUE(test::eventually([&] { return bridge::memory_given_back() > before; })) << "not given back";

  const size_t after_large = bridge::memory_given_back();
  Reply small = call([](DartPort p) { KORVANE_CALL(plain, testing::many_texts, p, 1000); });
  ASSERT_EQ(small.payload.items.size(), 1000u);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // past the give-back's settling time
  EXPECT_EQ(bridge::memory_given_back(), after_large);
}

// A counted buffer counts from its hand-over until the GUI releases it, and
// one whose post failed is released at once.
TEST(Bridge, CountedBytesCountUntilTheGuiReleasesThem) {
  auto& gui = FakeGui::instance();
  auto held = std::make_shared<HeldBytes>();
  DartPort stream = gui.open_port();
  bridge::StreamSink<CountedBytes> sink(stream);
  ASSERT_TRUE(sink.add(CountedBytes{Bytes(1000), held}));
  ASSERT_TRUE(sink.add(CountedBytes{Bytes(24), held}));
  EXPECT_EQ(held->held(), 1024u);
  {
    auto items = gui.drain(stream);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0][1].bytes.size(), 1000u);
    EXPECT_EQ(held->held(), 1024u);
  }
  EXPECT_EQ(held->held(), 0u);
  gui.close_port(stream);
  EXPECT_FALSE(sink.add(CountedBytes{Bytes(1000), held}));
  EXPECT_EQ(held->held(), 0u);
}

TEST(Bridge, TextsAndListsDecode) {
  Reply empty = call([](DartPort p) { KORVANE_CALL(plain, testing::echo_text, p, wire_text("")); });
  EXPECT_EQ(empty.kind, 0);
  EXPECT_EQ(empty.payload.s, "");

  Reply absent = call([](DartPort p) { KORVANE_CALL(plain, testing::echo_optional, p, nullptr); });
  EXPECT_TRUE(absent.payload.is_null());
  Reply present = call([](DartPort p) { KORVANE_CALL(plain, testing::echo_optional, p, wire_text("")); });
  EXPECT_EQ(present.payload.type, DartCObject_kString);

  Reply texts =
      call([](DartPort p) { KORVANE_CALL(plain, testing::echo_texts, p, wire_texts({"a", "ü", ""})); });
  ASSERT_EQ(texts.payload.items.size(), 3u);
  EXPECT_EQ(texts.payload[1].s, "ü");
  Reply none = call([](DartPort p) { KORVANE_CALL(plain, testing::echo_texts, p, wire_texts({})); });
  EXPECT_TRUE(none.payload.items.empty());
}

TEST(Bridge, InvalidUtf8IsAPanicNamingThePositionOnly) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"pw\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},      // overlong NUL
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},    // overlong
      {"ab\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 2"},  // surrogate
      {"abc\xE2\x82", "incomplete utf-8 byte sequence from index 3"},        // truncated
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\x80", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
  };
  for (const auto& c : cases) {
    Reply r = call([&](DartPort p) { KORVANE_CALL(plain, testing::echo_text, p, wire_text(c.bytes)); });
    EXPECT_EQ(r.kind, 3) << c.expected;
    EXPECT_EQ(r.payload.s, c.expected);
  }
  // A bad text inside a list fails the whole call too.
  Reply list = call([](DartPort p) { KORVANE_CALL(plain, testing::echo_texts, p, wire_texts({"ok", "\xFF"})); });
  EXPECT_EQ(list.kind, 3);
}

TEST(Bridge, KeyTypeOutOfRangeIsAPanicNamingTheValue) {
  EXPECT_EQ(call([](DartPort p) { KORVANE_CALL(plain, testing::key_type_value, p, 2); }).payload.i, 2);
  for (int32_t bad : {3, -1}) {
    Reply r = call([&](DartPort p) { KORVANE_CALL(plain, testing::key_type_value, p, bad); });
    EXPECT_EQ(r.kind, 3);
    EXPECT_EQ(r.payload.s,
              "internal error: entered unreachable code: Invalid variant for FfiKeyType: " + std::to_string(bad));
  }
}

TEST(Bridge, StreamSinkTextsAndClose) {
  auto& gui = FakeGui::instance();
  for (auto [text, port] : {std::pair<const char*, DartPort>{"+17", 17}, {"-17", -17}, {"12345", 12345}}) {
    Reply r = call([&](DartPort p) { KORVANE_CALL(plain, testing::keep_sink, p, wire_text(text)); });
    EXPECT_EQ(r.kind, 0) << text;
    EXPECT_EQ(api::testing::kept_sink->port(), port);
  }
  api::testing::kept_sink.reset();
  for (const char* bad : {"17a", "", "+", "-", " 7", "7 ", "99999999999999999999"}) {
    Reply r = call([&](DartPort p) { KORVANE_CALL(plain, testing::keep_sink, p, wire_text(bad)); });
    EXPECT_EQ(r.kind, 3) << bad;
  }

  // Two holders: dropping one posts nothing; dropping the last posts one close.
  DartPort stream = gui.open_port();
  {
    bridge::StreamSink<Bytes> first(stream);
    {
      auto second = first;
      EXPECT_TRUE(second.add(Bytes{'h', 'i'}));
    }
    auto items = gui.drain(stream);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0][0].i, 0);
    EXPECT_EQ(items[0][1].bytes, (std::vector<uint8_t>{'h', 'i'}));
  }
  auto closed = gui.drain(stream);
  ASSERT_EQ(closed.size(), 1u);
  ASSERT_EQ(closed[0].items.size(), 1u);
  EXPECT_EQ(closed[0][0].i, 2);
  // A push to a port the GUI closed reports failure.
  gui.close_port(stream);
  EXPECT_FALSE(bridge::StreamSink<Bytes>(stream).add(Bytes{'x'}));
}

TEST(Bridge, AsyncCallsReplyAndPanic) {
  Reply r = call([](DartPort p) { KORVANE_CALL(async, testing::async_echo, p, wire_text("later")); });
  EXPECT_EQ(r.kind, 0);
  EXPECT_EQ(r.payload.s, "later");
  EXPECT_EQ(call([](DartPort p) { KORVANE_CALL(async, testing::async_fails, p); }).payload.s, "async failure");
  Reply panic = call([](DartPort p) { KORVANE_CALL(async, testing::async_panics, p); });
  EXPECT_EQ(panic.kind, 3);
  EXPECT_EQ(panic.payload.s, "async boom");
}

// Calls at once, each awaiting groups inside a group, on a runtime of several
// threads: every call runs all its rounds, none crashes another.
TEST(Bridge, AsyncCallsAwaitGroupsInsideGroupsSideBySide) {
  constexpr int32_t kRounds = 5000;
  auto replies = test::burst(8, [](DartPort p, size_t) { KORVANE_CALL(async, testing::limited_waits, p, kRounds); });
  for (const Reply& r : replies) {
    EXPECT_EQ(r.kind, 0);
    EXPECT_EQ(r.payload.i, kRounds);
  }
}

TEST(Bridge, FullPoolQueuesPlainCallsWhileAsyncCallsAreServed) {
  auto& gui = FakeGui::instance();
  std::promise<void> gate;
  api::testing::gate_open = gate.get_future().share();
  size_t threads = available_cpus();
  std::vector<DartPort> busy;
  for (size_t k = 0; k <= threads; ++k) {  // one more than the pool has threads
    DartPort p = gui.open_port();
    KORVANE_CALL(plain, testing::blocks_until_gate, p);
    busy.push_back(p);
  }
  Reply async = call([](DartPort p) { KORVANE_CALL(async, testing::async_echo, p, wire_text("served")); });
  EXPECT_EQ(async.payload.s, "served");
  EXPECT_FALSE(gui.next(busy.back(), std::chrono::milliseconds(100)).has_value());
  gate.set_value();
  for (DartPort p : busy) EXPECT_EQ(gui.next_reply(p)->payload.i, 1);
}

TEST(Bridge, ConcurrentFirstCallsShareOneHandler) {
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int k = 0; k < 8; ++k) {
    callers.emplace_back([&] {
      Reply r = call([](DartPort p) { wire_korvane_api_get_version(p); });
      if (r.kind == 0) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 8);
}

TEST(Wire, AllocatorsReturnZeroFilledBlocks) {
  auto* host = wire_korvane_cst_new_box_autoadd_ffi_ssh_host();
  const auto* raw = reinterpret_cast<const uint8_t*>(host);
  EXPECT_TRUE(std::all_of(raw, raw + 56, [](uint8_t b) { return b == 0; }));
  std::free(host);
  for (auto* list : {wire_korvane_cst_new_list_prim_u_8_strict(3), wire_korvane_cst_new_list_prim_u_8_loose(3)}) {
    EXPECT_EQ(list->len, 3);
    EXPECT_EQ(list->ptr[0] | list->ptr[1] | list->ptr[2], 0);
    std::free(list->ptr);
    std::free(list);
  }
  int64_t* box = wire_korvane_cst_new_box_autoadd_i_64(42);
  EXPECT_EQ(*box, 42);
  std::free(box);
}

TEST(Wire, RecordsDecodeFieldByField) {
  auto* w = wire_korvane_cst_new_box_autoadd_ffi_jump_config();
  w->host = wire_text("jump.example");
  w->port = 2222;
  w->username = wire_text("me");
  w->auth_method = wire_text("key");
  w->private_key = wire_text("KEY");
  FfiJumpConfig jump = bridge::decode_record(w, {"jump", 0});
  EXPECT_EQ(jump.host, "jump.example");
  EXPECT_EQ(jump.port, 2222);
  EXPECT_EQ(jump.private_key, "KEY");
  EXPECT_FALSE(jump.password.has_value());
  EXPECT_FALSE(bridge::Wire<std::optional<FfiJumpConfig>>::decode(nullptr, {"jump", 0}).has_value());
}

}  // namespace
}  // namespace korvane
