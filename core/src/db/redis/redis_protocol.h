// The Redis wire protocol (RESP2): commands out as arrays of bulk strings,
// replies in through a parser that takes the bytes as they arrive and keeps
// its place between reads, so a large reply is read in one pass.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/big_string.h"
#include "util/result.h"

namespace korvane::db::redis {

// A whole reply, kept compact: every value is one node of 16 bytes in
// document order (an array's elements follow it) and every text lies in one
// buffer, so that a reply of millions of small elements takes a small
// multiple of its size on the wire, not an object per element.
class Reply {
 public:
  enum class Kind : uint8_t { Nil, Integer, Bulk, Array, Status, Error };

  // One value of the reply; valid while the reply lives and is not changed.
  class Value {
   public:
    class Iterator {
     public:
      using iterator_category = std::forward_iterator_tag;
      using value_type = Value;
      using difference_type = std::ptrdiff_t;
      Iterator() = default;
      Iterator(const Reply* reply, uint32_t node) : reply_(reply), node_(node) {}
      Value operator*() const { return Value(reply_, node_); }
      Iterator& operator++() {
        node_ = reply_->after(node_);
        return *this;
      }
      Iterator operator++(int) {
        Iterator was = *this;
        ++*this;
        return was;
      }
      bool operator==(const Iterator& other) const { return node_ == other.node_; }

     private:
      const Reply* reply_ = nullptr;
      uint32_t node_ = 0;
    };

    Value(const Reply* reply, uint32_t node) : reply_(reply), node_(node) {}
    Kind kind() const { return reply_->node(node_).kind; }
    int64_t integer() const { return static_cast<int64_t>(reply_->node(node_).at); }
    // Bulk bytes, status text or error message; empty for the others.
    std::string_view text() const;
    // Elements of an array (0 for the other kinds), walked in order.
    size_t size() const { return kind() == Kind::Array ? reply_->node(node_).size : 0; }
    Iterator begin() const { return Iterator(reply_, node_ + 1); }
    Iterator end() const { return Iterator(reply_, reply_->after(node_)); }
    // Element `i`, reached by walking the ones before it.
    Value operator[](size_t i) const;

   private:
    const Reply* reply_;
    uint32_t node_;
  };

  Value value() const { return Value(this, 0); }
  Kind kind() const { return value().kind(); }
  std::string_view text() const { return value().text(); }
  int64_t integer() const { return value().integer(); }
  size_t size() const { return value().size(); }
  Value operator[](size_t i) const { return value()[i]; }
  Value::Iterator begin() const { return value().begin(); }
  Value::Iterator end() const { return value().end(); }

 private:
  friend class ReplyParser;
  struct Node {
    Kind kind = Kind::Nil;
    uint32_t size = 0;  // text bytes, or elements of an array
    uint64_t at = 0;    // text offset, integer value, or the node after an array's last element
  };
  // The node after `node` and everything inside it.
  uint32_t after(uint32_t node) const {
    return this->node(node).kind == Kind::Array ? static_cast<uint32_t>(this->node(node).at) : node + 1;
  }
  const Node& node(uint32_t i) const { return i == 0 ? first_ : more_[i - 1]; }
  Node& node(uint32_t i) { return i == 0 ? first_ : more_[i - 1]; }
  void add(const Node& node) {
    if (count_ == 0) {
      first_ = node;
    } else {
      more_.push_back(node);
    }
    ++count_;
  }

  // The first node is kept in the reply itself: most replies are one value
  // (a pipeline's are often 100,000 of them), which then take no block of
  // their own.
  Node first_;
  std::vector<Node, BigBlockAllocator<Node>> more_;
  uint32_t count_ = 0;
  BigString texts_;
};

// What one reply may hold in memory (its nodes and texts, and what is
// still to be parsed of it); past it the connection fails.
inline constexpr size_t kReplyLimit = 256u << 20;
inline constexpr const char* kReplyTooLarge = "the Redis reply is larger than 256 MiB";

// Appends the command `words` to `out`.
template <class Text>
void encode_command(const std::vector<std::string>& words, Text& out) {
  out += '*';
  out += std::to_string(words.size());
  out += "\r\n";
  for (const auto& word : words) {
    out += '$';
    out += std::to_string(word.size());
    out += "\r\n";
    out += word;
    out += "\r\n";
  }
}

class ReplyParser {
 public:
  // Parses from `buffer` at `pos`, advancing `pos` past what it used. A
  // complete reply, nothing yet (more bytes needed), or a protocol error.
  Result<std::optional<Reply>> parse(std::string_view buffer, size_t& pos);

 private:
  // Memory the reply under construction takes.
  size_t used() const { return reply_.count_ * sizeof(Reply::Node) + reply_.texts_.size(); }

  struct Open {
    uint32_t node;
    int64_t remaining;
  };
  Reply reply_;
  std::vector<Open> open_;
};

}  // namespace korvane::db::redis
