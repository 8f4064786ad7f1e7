// A line an assistant writes to the server's standard input, taken as the
// request loop takes it up to the tool call, and an answer to its id.
#include <string>
#include <string_view>

#include "server/request_line.h"
#include "text_helpers.h"
#include "unicode_text.h"

using namespace korvane;
using namespace korvane::mcp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (utf8_error(line)) return 0;
  std::string_view text = trim_unicode_space(line);
  if (text.empty()) return 0;
  auto parsed = parse_line(text);
  auto* parsed_line = std::get_if<ParsedLine>(&parsed);
  if (!parsed_line) return 0;
  const Json* request = &parsed_line->value;
  if (!request->is_object() || !request->contains("id")) return 0;
  auto method = request->find("method");
  std::string name = method != request->end() && method->is_string() ? method->get<std::string>() : "";
  const std::string id = id_text(*parsed_line);
  auto discard = [](std::string_view) { return true; };
  write_reply(id, RpcError{-32601, "method not found: " + name}, discard);
  auto params = request->find("params");
  write_reply(id, params != request->end() ? *params : Json::object(), discard);
  return 0;
}
