/*
 * Parses one JSON-RPC request line, caps how deeply arrays and objects may nest, and turns parse
 * failures into message strings. For a floating-point "id", the line is read a second time with a
 * SAX reader so the number's text comes back exactly as written. Replies are assembled with the id
 * text spliced in verbatim, and the result or error body is serialised straight into a buffer.
 * That buffer is handed to the caller's write function in 64 KiB pieces.
 */
#include "request_line.h"

#include <fmt/format.h>

#include <memory>
#include <stdexcept>

#include "json_places.h"

namespace korvane::mcp {

namespace {

// Thrown from the parse callback, so the parse stops at the first container that opens too deep.
struct TooDeep : std::runtime_error {
  TooDeep() : std::runtime_error(fmt::format("nesting deeper than {} arrays or objects", kMaxNesting)) {}
};

// Reads a parsed line again for the token of its top-level "id" member
// when that is a floating-point number (the last one, as the parsed value
// keeps the last of repeated keys).
class IdToken {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const string_t& written) {
    // `written` is the number's own text, so `{"id":1.50}` yields "1.50", where dumping the parsed
    // value would give 1.5.
    if (depth_ == 1 && at_id_) token_ = written;
    return value();
  }
  bool string(string_t&) { return value(); }
  bool binary(binary_t&) { return value(); }
  bool start_object(size_t) { return open(); }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    // at_id_ stays set while the id's value is read; if that value is a container, its inner
    // values at depth 2 leave it untouched.
    at_id_ = depth_ == 1 && k == "id";
    return true;
  }
  // Returning false stops the read; any token already taken is kept.
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  const std::string& token() const { return token_; }

 private:
  bool value() {
    if (depth_ == 1) at_id_ = false;
    return true;
  }
  bool open() {
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    // A closed container counts as one finished value at its parent's depth.
    return value();
  }

  int depth_ = 0;
  bool at_id_ = false;
  std::string token_;
};

// The serialiser's output, handed to `write` in pieces of 64 KiB. After a
// failed write the rest is dropped: the serialiser cannot be stopped.
class PieceOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit PieceOutput(const std::function<bool(std::string_view)>& write) : write_(write) {
    buffer_.reserve(kPiece);
  }

  void write_character(char c) override {
    buffer_.push_back(c);
    if (buffer_.size() >= kPiece) flush();
  }
  void write_characters(const char* s, std::size_t length) override { write(std::string_view(s, length)); }
  void write(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= kPiece) flush();
  }
  bool flush() {
    // Once a write fails, written_ stays false and later pieces are discarded without calling
    // write_.
    if (written_ && !buffer_.empty()) written_ = write_(buffer_);
    buffer_.clear();
    return written_;
  }

 private:
  static constexpr size_t kPiece = 64 * 1024;
  // Held by reference, so the function must outlive this object, as it does within write_reply.
  const std::function<bool(std::string_view)>& write_;
  std::string buffer_;
  bool written_ = true;
};

}  // namespace

std::variant<Json, std::string> parse_line(std::string_view text) {
  auto limit_depth = [](int depth, Json::parse_event_t event, Json&) {
    bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    // The callback gets the depth at which the container opens, so opening one at kMaxNesting or
    // deeper aborts.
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

std::string id_text(const Json& request, std::string_view text) {
  auto id = request.find("id");
  if (id == request.end()) return "null";
  if (id->is_number_float()) {
    IdToken reader;
    Json::sax_parse(text, &reader);
    // An empty token, for instance after a failed second read, falls back to dumping the parsed
    // value.
    if (!reader.token().empty()) return reader.token();
  }
  // Compact output; invalid UTF-8 is replaced rather than thrown on.
  return id->dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool write_reply(std::string_view id, Outcome outcome, const std::function<bool(std::string_view)>& write) {
  auto out = std::make_shared<PieceOutput>(write);
  nlohmann::detail::serializer<Json> serializer(out, ' ', Json::error_handler_t::replace);
  // The id is inserted unchanged, so it must already be JSON text like the output of id_text.
  out->write(R"({"jsonrpc":"2.0","id":)");
  out->write(id);
  if (auto* result = std::get_if<Json>(&outcome)) {
    out->write(R"(,"result":)");
    serializer.dump(*result, false, false, 0);
  } else {
    auto& error = std::get<RpcError>(outcome);
    Json body = Json::object();
    body["code"] = error.code;
    body["message"] = std::move(error.message);
    out->write(R"(,"error":)");
    serializer.dump(body, false, false, 0);
  }
  out->write("}\n");
  // Sends the remaining tail; the result is false if any piece failed to write.
  return out->flush();
}

}  // namespace korvane::mcp
