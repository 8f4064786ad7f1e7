// Delivery of shell output: buffering while no stream is attached, the
// flush on attach, and which shell's output counts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ssh/shell_output.h"

namespace korvane::ssh {
namespace {

// Shared between the test and a sink, so the test can still read what was pushed, and whether the
// sink was destroyed, after ShellOutput drops it.
struct Record {
  std::vector<std::string> items;
  bool accept = true;
  bool released = false;
};

class FakeSink final : public OutputSink {
 public:
  explicit FakeSink(std::shared_ptr<Record> r) : record_(std::move(r)) {}
  ~FakeSink() override { record_->released = true; }
  // A false return is how a sink reports failure; the tests show that ShellOutput then destroys
  // the sink and keeps the chunk buffered.
  bool push(Bytes item) override {
    if (!record_->accept) return false;
    record_->items.push_back(item.str());
    return true;
  }

 private:
  std::shared_ptr<Record> record_;
};

// A view over the string's bytes; nothing is copied.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The calls run in the order new number, begin_opening, opened, which makes the shell current.
uint64_t open_shell(ShellOutput& out) {
  uint64_t n = out.new_shell_number();
  out.begin_opening(n);
  out.opened(n);
  return n;
}

TEST(ShellOutput, BufferKeepsTheNewestBytesUpToItsCap) {
  ShellOutput out;
  uint64_t shell = open_shell(out);
  std::string chunk(1 << 20, 'a');
  // Nine 1 MiB chunks, each marked by its first byte, plus "tail". The result is exactly
  // kBufferCap bytes ending in "tail", so the oldest bytes are the ones dropped.
  for (int i = 0; i < 9; ++i) {
    chunk[0] = static_cast<char>('0' + i);
    out.deliver(shell, bytes(chunk));
  }
  out.deliver(shell, bytes("tail"));
  Bytes all = out.take_buffered();
  ASSERT_EQ(all.size(), ShellOutput::kBufferCap);
  EXPECT_EQ(all.view().substr(all.size() - 4), "tail");
  EXPECT_TRUE(out.take_buffered().empty());
}

TEST(ShellOutput, FailedFlushKeepsTheBytesAndDropsTheSink) {
  ShellOutput out;
  uint64_t shell = open_shell(out);
  out.deliver(shell, bytes("one"));
  auto dead = std::make_shared<Record>();
  dead->accept = false;
  // The failing flush destroys the sink at once, and "one" stays buffered for the next attach.
  out.attach(std::make_unique<FakeSink>(dead));
  EXPECT_TRUE(dead->released);
  out.deliver(shell, bytes("two"));
  auto live = std::make_shared<Record>();
  out.attach(std::make_unique<FakeSink>(live));
  out.deliver(shell, bytes("three"));
  // The backlog is flushed as a single item, "onetwo", ahead of the live chunk.
  EXPECT_EQ(live->items, (std::vector<std::string>{"onetwo", "three"}));
  // A push that fails later: the chunk and what follows wait for the next attach.
  live->accept = false;
  out.deliver(shell, bytes("four"));
  EXPECT_TRUE(live->released);
  out.deliver(shell, bytes("five"));
  EXPECT_EQ(out.take_buffered().str(), "fourfive");
}

TEST(ShellOutput, OnlyTheCurrentShellIsHeard) {
  ShellOutput out;
  uint64_t first = open_shell(out);
  auto sink = std::make_shared<Record>();
  out.attach(std::make_unique<FakeSink>(sink));
  // A shell that failed to open leaves the first one current.
  uint64_t failed = out.new_shell_number();
  out.begin_opening(failed);
  out.opening_failed(failed);
  // Output from the shell that failed to open is dropped, while the current shell's output is
  // still heard.
  out.deliver(failed, bytes("x"));
  out.deliver(first, bytes("a"));
  // After a reconnect nothing of the old connection's shell gets through,
  // not even its close.
  out.forget_shell();
  out.deliver(first, bytes("old"));
  out.exit_status(first, 1);
  out.closed(first);
  // The old shell's close does not release the sink, so the sink serves the next shell.
  EXPECT_FALSE(sink->released);
  uint64_t second = open_shell(out);
  out.deliver(second, bytes("b"));
  EXPECT_EQ(sink->items, (std::vector<std::string>{"a", "b"}));
}

TEST(ShellOutput, ExitCodesAndAttachAfterTheEnd) {
  // Status 3 gives 3, no status gives -1, and 4294967295 stays positive in the int64 result.
  for (auto [status, expected] : {std::pair<std::optional<uint32_t>, int64_t>{3, 3}, {std::nullopt, -1},
                                  {4294967295u, 4294967295}}) {
    ShellOutput out;
    uint64_t shell = open_shell(out);
    out.deliver(shell, bytes("bye"));
    if (status) out.exit_status(shell, *status);
    // No exit code is reported until the shell is closed, even after its status arrived.
    EXPECT_FALSE(out.exit_code().has_value());
    out.closed(shell);
    EXPECT_EQ(out.exit_code(), expected);
    auto late = std::make_shared<Record>();
    out.attach(std::make_unique<FakeSink>(late));
    // An attach after the end receives the buffered output and is then released.
    EXPECT_EQ(late->items, std::vector<std::string>{"bye"});
    EXPECT_TRUE(late->released);
  }
}

}  // namespace
}  // namespace korvane::ssh
