#include "server/request_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "server/json_places.h"

namespace korvane::mcp {

namespace {

using Members = Json::object_t::Container;

// Keeps the first place of every key with the value of its last occurrence,
// as a parsed object does. Members are appended as they are read and checked
// here once, when the object is complete, so that an object of many keys
// costs a sort instead of a search through all earlier keys for every key.
void merge_repeated_keys(Json::object_t& object) {
  Members& members = object;
  const size_t n = members.size();
  if (n < 2) return;
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return members[a].first < members[b].first; });
  std::vector<bool> dropped(n, false);
  size_t kept = n;
  for (size_t run = 0; run < n;) {
    size_t end = run + 1;
    while (end < n && members[order[end]].first == members[order[run]].first) dropped[order[end++]] = true;
    if (end - run > 1) {
      members[order[run]].second = std::move(members[order[end - 1]].second);
      kept -= end - run - 1;
    }
    run = end;
  }
  if (kept == n) return;
  Members merged;
  merged.reserve(kept);
  for (size_t i = 0; i < n; ++i) {
    if (!dropped[i]) merged.emplace_back(members[i].first, std::move(members[i].second));
  }
  members.swap(merged);
}

// Counts the values of a line and the members or elements of each array and
// object, in the order they open, without keeping any: the builder then
// gives each its exact room (growing by doubling would hold up to three
// times as much at its peak), and a line of too many values is refused
// before anything is built.
class SizeCounter {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const string_t&) { return value(); }
  bool string(string_t&) { return value(); }
  bool binary(binary_t&) { return false; }
  bool start_object(size_t) { return open(); }
  bool start_array(size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t&) { return true; }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool too_many_values() const { return too_many_; }
  std::vector<uint32_t> take() { return std::move(sizes_); }

 private:
  bool value() {
    if (++values_ > kMaxRequestValues) {
      too_many_ = true;
      return false;
    }
    if (!open_.empty()) ++sizes_[open_.back()];
    return true;
  }
  bool open() {
    if (!value() || open_.size() >= static_cast<size_t>(kMaxNesting)) return false;
    open_.push_back(sizes_.size());
    sizes_.push_back(0);
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<uint32_t> sizes_;  // per array and object, in the order they open
  std::vector<size_t> open_;
  size_t values_ = 0;
  bool too_many_ = false;
};

// Builds the value of a request line from the parser's events: objects
// without a search per key, strings moved rather than copied, a bound on
// nesting and on the number of values, and the written form of the
// top-level id when it is a floating-point number.
class RequestBuilder {
 public:
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // `overflowed_id`: the ordinal among the top-level ids of one whose number
  // overflowed and was replaced by 0 in the text, with its token.
  // `sizes`: what SizeCounter counted for the same text, when it could.
  explicit RequestBuilder(std::vector<uint32_t> sizes = {},
                          std::optional<std::pair<size_t, std::string>> overflowed_id = {})
      : sizes_(std::move(sizes)), overflowed_id_(std::move(overflowed_id)) {}

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool b) { return value(Json(b)); }
  bool number_integer(Json::number_integer_t n) { return value(Json(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return value(Json(n)); }
  bool number_float(Json::number_float_t f, const string_t& written) { return value(Json(f), &written); }
  bool string(string_t& s) { return value(Json(std::move(s))); }
  bool binary(binary_t&) { return false; }  // JSON text has none
  bool start_object(size_t) { return open(Json::object()); }
  bool start_array(size_t) { return open(Json::array()); }
  bool end_object() {
    merge_repeated_keys(open_.back()->get_ref<Json::object_t&>());
    open_.pop_back();
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool key(string_t& k) {
    Members& members = open_.back()->get_ref<Json::object_t&>();
    at_id_ = open_.size() == 1 && k == "id";
    members.emplace_back(std::move(k), nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // 406: a number beyond what a double holds. As the top-level id it is
    // still answered, with the id as written.
    if (e.id == 406 && at_id_ && !overflowed_id_) {
      std::string_view what = e.what();
      size_t open = what.find('\'');
      size_t close = what.rfind('\'');
      if (open != std::string_view::npos && close > open) {
        overflow_ = Overflow{ids_seen_, std::string(what.substr(open + 1, close - open - 1)), position};
      }
    }
    if (!fault_) fault_ = syntax_message(e.what());
    return false;
  }

  struct Overflow {
    size_t ordinal;
    std::string token;
    size_t end;  // bytes read when the parser met it: the end of the token
  };

  const std::optional<Overflow>& overflow() const { return overflow_; }
  const std::optional<std::string>& fault() const { return fault_; }
  bool too_many_values() const { return too_many_; }
  ParsedLine take() { return ParsedLine{std::move(root_), std::move(id_token_)}; }

 private:
  // Where the next value goes: the root, the open array's next element or
  // the member whose key came last.
  Json* place(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    if (open_.back()->is_array()) {
      auto& elements = open_.back()->get_ref<Json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  bool value(Json&& v, const string_t* written = nullptr) { return add(std::move(v), written) != nullptr; }

  // Places a value; none when it is one too many.
  Json* add(Json&& v, const string_t* written = nullptr) {
    if (++values_ > kMaxRequestValues) {
      too_many_ = true;
      return nullptr;
    }
    if (at_id_) {
      at_id_ = false;
      const bool overflowed = overflowed_id_ && overflowed_id_->first == ids_seen_;
      id_token_ = overflowed ? overflowed_id_->second : written ? *written : std::string();
      ++ids_seen_;
    }
    return place(std::move(v));
  }

  bool open(Json&& container) {
    if (open_.size() >= static_cast<size_t>(kMaxNesting)) {
      fault_ = fmt::format("nesting deeper than {} arrays or objects", kMaxNesting);
      return false;
    }
    Json* opened = add(std::move(container));
    if (!opened) return false;
    if (opened_ < sizes_.size()) {
      if (opened->is_object()) {
        opened->get_ref<Json::object_t&>().reserve(sizes_[opened_]);
      } else {
        opened->get_ref<Json::array_t&>().reserve(sizes_[opened_]);
      }
    }
    ++opened_;
    open_.push_back(opened);
    return true;
  }

  std::vector<uint32_t> sizes_;
  size_t opened_ = 0;  // arrays and objects opened so far
  Json root_;
  std::vector<Json*> open_;  // the open arrays and objects, innermost last
  Json* member_ = nullptr;
  bool at_id_ = false;
  size_t ids_seen_ = 0;
  size_t values_ = 0;
  bool too_many_ = false;
  std::string id_token_;
  std::optional<std::pair<size_t, std::string>> overflowed_id_;
  std::optional<Overflow> overflow_;
  std::optional<std::string> fault_;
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
    if (written_ && !buffer_.empty()) written_ = write_(buffer_);
    buffer_.clear();
    return written_;
  }

 private:
  static constexpr size_t kPiece = 64 * 1024;
  const std::function<bool(std::string_view)>& write_;
  std::string buffer_;
  bool written_ = true;
};

}  // namespace

std::variant<ParsedLine, BadJson, RpcError> parse_line(std::string_view text) {
  const auto too_many = [] {
    return RpcError{kInvalidRequest, fmt::format("request holds more than {} JSON values", kMaxRequestValues)};
  };
  SizeCounter counter;
  const bool counted = Json::sax_parse(text, &counter);
  if (counter.too_many_values()) return too_many();
  // A line the counter stopped on is read again for the parser's message.
  RequestBuilder builder(counted ? counter.take() : std::vector<uint32_t>{});
  if (Json::sax_parse(text, &builder)) return builder.take();
  if (builder.too_many_values()) return too_many();
  // A top-level id beyond what a double holds: read the line again with 0 in
  // its place, of the same length, and answer with the id as written.
  if (const auto& overflow = builder.overflow();
      overflow && overflow->end >= overflow->token.size() &&
      text.substr(overflow->end - overflow->token.size(), overflow->token.size()) == overflow->token) {
    std::string replaced(text);
    replaced.replace(overflow->end - overflow->token.size(), overflow->token.size(),
                     "0" + std::string(overflow->token.size() - 1, ' '));
    RequestBuilder again({}, std::pair(overflow->ordinal, overflow->token));
    if (Json::sax_parse(replaced, &again)) return again.take();
    if (again.too_many_values()) return too_many();
  }
  return BadJson{builder.fault().value_or("not one JSON value")};
}

std::string id_text(const ParsedLine& line) {
  if (!line.id_token.empty()) return line.id_token;
  auto id = line.value.find("id");
  if (id == line.value.end()) return "null";
  return id->dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool write_reply(std::string_view id, Outcome outcome, const std::function<bool(std::string_view)>& write) {
  auto out = std::make_shared<PieceOutput>(write);
  nlohmann::detail::serializer<Json> serializer(out, ' ', Json::error_handler_t::replace);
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
  return out->flush();
}

}  // namespace korvane::mcp
