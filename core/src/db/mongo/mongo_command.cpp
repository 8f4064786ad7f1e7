/*
 * Turns one console line into a Command. The first word names either a collection or one of the
 * two collection commands. What follows is a filter, a pipeline, or a write verb with its JSON
 * objects. Anything that is not a write goes to find_or_aggregate, which chooses by the leading
 * bracket.
 */
#include "db/mongo/mongo_command.h"

#include <fmt/format.h>

#include "db/json_object_prefix.h"
#include "unicode_text.h"

namespace korvane::db::mongo {

namespace {

constexpr const char* kNoCollection = "name a collection: `collection {\"field\": value}`";

// A leading '[' makes an aggregation, and empty text finds every document. Any other text must
// parse as a filter, so "users insertone {}" (verb misspelt) ends here as invalid filter JSON.
Result<Command> find_or_aggregate(std::string collection, std::string_view rest) {
  if (rest.starts_with('[')) {
    auto pipeline = parse_json_text(rest);
    if (!pipeline) return Err{"invalid pipeline JSON: " + pipeline.error()};
    return Command(Aggregate{std::move(collection), std::move(*pipeline)});
  }
  if (rest.empty()) return Command(Find{std::move(collection), std::nullopt});
  auto filter = parse_json_text(rest);
  if (!filter) return Err{"invalid filter JSON: " + filter.error()};
  return Command(Find{std::move(collection), std::move(*filter)});
}

}  // namespace

Result<Command> parse_command(std::string_view text) {
  auto [head, rest] = split_first_word(text);
  if (head.empty()) return Err{std::string(kNoCollection)};
  if (head == "createCollection" || head == "dropCollection") {
    // Everything after the command word becomes the name, with no further check on it.
    if (rest.empty()) return Err{fmt::format("{} <name>", head)};
    if (head == "createCollection") return Command(CreateCollection{std::string(rest)});
    return Command(DropCollection{std::string(rest)});
  }
  std::string collection(head);
  if (rest.starts_with('{') || rest.starts_with('[')) return find_or_aggregate(std::move(collection), rest);
  auto [verb, arguments] = split_first_word(rest);
  // A verb with nothing after it, as in "users insertOne", is not taken as a write: it falls
  // through to find_or_aggregate and fails as filter JSON.
  bool has_arguments = verb.size() < rest.size();
  if (!has_arguments || (verb != "insertOne" && verb != "updateOne" && verb != "deleteOne"))
    return find_or_aggregate(std::move(collection), rest);
  // Text after the last object is not looked at.
  auto first = parse_json_object_prefix(arguments);
  if (!first) return Err{std::move(first.error())};
  if (verb == "insertOne") return Command(InsertOne{std::move(collection), std::move(first->first)});
  if (verb == "deleteOne") return Command(DeleteOne{std::move(collection), std::move(first->first)});
  // The second object is read from where the first one ended, so the order is filter first, then
  // update document.
  auto second = parse_json_object_prefix(first->second);
  if (!second) return Err{std::move(second.error())};
  return Command(UpdateOne{std::move(collection), std::move(first->first), std::move(second->first)});
}

}  // namespace korvane::db::mongo
