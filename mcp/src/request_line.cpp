#include "request_line.h"

#include <fmt/format.h>

#include <stdexcept>

#include "json_places.h"

namespace korvane::mcp {

namespace {

struct TooDeep : std::runtime_error {
  TooDeep() : std::runtime_error(fmt::format("nesting deeper than {} arrays or objects", kMaxNesting)) {}
};

}  // namespace

std::variant<Json, std::string> parse_line(std::string_view text) {
  auto limit_depth = [](int depth, Json::parse_event_t event, Json&) {
    bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaxNesting) throw TooDeep();
    return true;
  };
  try {
    return Json::parse(text, limit_depth);
  } catch (const TooDeep& e) {
    return std::string(e.what());
  } catch (const Json::exception& e) {
    return syntax_message(e.what());
  }
}

std::string reply_line(const Json& id, Outcome outcome) {
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  if (auto* result = std::get_if<Json>(&outcome)) {
    reply["result"] = std::move(*result);
  } else {
    auto& error = std::get<RpcError>(outcome);
    Json body = Json::object();
    body["code"] = error.code;
    body["message"] = std::move(error.message);
    reply["error"] = std::move(body);
  }
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace korvane::mcp
