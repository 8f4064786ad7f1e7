/*
 * Holds the input lines that arrive while a request is served, in a queue in arrival order with a
 * running byte count. Cancellation notifications are picked out as they are held, so that a cancel
 * arriving after its request can be removed before that request starts.
 */
#include "server/held_lines.h"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "server/request_line.h"
#include "unicode_text.h"

namespace korvane::mcp {

namespace {

constexpr size_t kMostHeldLines = 1024;

}  // namespace

std::optional<Json> cancelled_request(const Line& line) {
  // A cheap substring test comes first, so only lines that name the method pay for a full parse.
  if (line.too_long || line.text.find("notifications/cancelled") == std::string::npos) return std::nullopt;
  auto parsed = parse_line(trim_unicode_space(line.text));
  auto* parsed_line = std::get_if<ParsedLine>(&parsed);
  if (!parsed_line) return std::nullopt;
  Json& note = parsed_line->value;
  if (!note.is_object() || note.value("method", Json()) != "notifications/cancelled") return std::nullopt;
  auto params = note.find("params");
  if (params == note.end() || !params->is_object()) return std::nullopt;
  auto request = params->find("requestId");
  if (request == params->end()) return std::nullopt;
  return std::move(*request);
}

// The bound is checked before each push, so the held bytes may exceed it by at most one line.
bool HeldLines::has_room() const { return lines_.size() < kMostHeldLines && bytes_ < kMaxRequestLine; }

void HeldLines::push(Line line, std::optional<Json> cancels) {
  bytes_ += line.text.size();
  lines_.push_back(Held{std::move(line), std::move(cancels)});
}

std::optional<Line> HeldLines::take() {
  if (lines_.empty()) return std::nullopt;
  Line line = std::move(lines_.front().line);
  lines_.pop_front();
  bytes_ -= line.text.size();
  return line;
}

bool HeldLines::take_cancel_of(const Json& id) {
  // The first match in arrival order is taken, and its bytes leave the running total with it.
  auto cancel = std::find_if(lines_.begin(), lines_.end(),
                             [&](const Held& held) { return held.cancels && *held.cancels == id; });
  if (cancel == lines_.end()) return false;
  bytes_ -= cancel->line.text.size();
  lines_.erase(cancel);
  return true;
}

}  // namespace korvane::mcp
