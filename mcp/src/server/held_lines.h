// The lines that come while a request is served, held for their turn in the
// order they came. A held request whose cancellation came after it is never
// started.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "server/input_lines.h"
#include "server/json.h"

namespace korvane::mcp {

// The requestId of a "notifications/cancelled" line; none for any other line.
// Only a line that names the method is parsed: others may be large.
std::optional<Json> cancelled_request(const Line& line);

class HeldLines {
 public:
  // Whether another line may be held: at most 1024 lines and a request
  // line's most of bytes. Beyond that input is left unread until the loop
  // has taken lines again.
  bool has_room() const;
  bool empty() const { return lines_.empty(); }

  // Holds `line` behind the others; `cancels` is what cancelled_request()
  // found in it.
  void push(Line line, std::optional<Json> cancels);
  // The line held longest; none when there is none.
  std::optional<Line> take();
  // Removes the first held cancellation of the request `id`: true when there
  // was one. Lines that are not cancellations are not looked at again.
  bool take_cancel_of(const Json& id);

 private:
  struct Held {
    Line line;
    std::optional<Json> cancels;
  };
  std::deque<Held> lines_;
  size_t bytes_ = 0;
};

}  // namespace korvane::mcp
