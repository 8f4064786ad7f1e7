// Standard input, line by line, read as the request loop needs it and also
// while a request is being served: a cancellation of that request, or the
// end of input, must be seen while it runs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace korvane::mcp {

// One line of standard input, or the mark of one longer than a request may be.
struct Line {
  std::string text;
  bool too_long = false;
};

class InputLines {
  struct Shared;

 public:
  // Starts the thread that reads standard input. Only one per process.
  explicit InputLines(boost::asio::any_io_executor executor);
  // The thread may still wait in a read; it touches nothing of ours after.
  ~InputLines();
  InputLines(const InputLines&) = delete;
  InputLines& operator=(const InputLines&) = delete;

  // The next line without its LF (and a CR before it); none at end of input
  // or when reading fails, and at once after that. A line longer than
  // kMaxRequestLine is read to its end but not kept.
  boost::asio::awaitable<std::optional<Line>> next();

  // The next line if one has been read, without waiting.
  std::optional<Line> take();
  // No line is left and none will come.
  bool ended();
  // Waits until a line may have come, the end, or a Waker's wake().
  boost::asio::awaitable<void> wait();

  // Ends a wait() now or, when none is waiting, the next one at once; from
  // any thread. It shares what it rings, so it may outlive the InputLines
  // (a task's completion keeps one): a wake after that does nothing.
  class Waker {
   public:
    void wake() const;

   private:
    friend class InputLines;
    explicit Waker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };
  Waker waker() const { return Waker(shared_); }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace korvane::mcp
