// The MongoDB console's one-line commands: a find ("users" or
// "users {filter}"), an aggregation ("users [pipeline]") and five small
// writes. The JSON values keep the key order of the text, so a sort or
// projection document reaches the server with its fields as typed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/cell_text.h"
#include "util/result.h"

namespace korvane::db::mongo {

struct CreateCollection {
  std::string name;
};
struct DropCollection {
  std::string name;
};
struct InsertOne {
  std::string collection;
  Json document;
};
struct UpdateOne {
  std::string collection;
  Json filter;
  Json update;
};
struct DeleteOne {
  std::string collection;
  Json filter;
};
struct Aggregate {
  std::string collection;
  Json pipeline;
};
struct Find {
  std::string collection;
  std::optional<Json> filter;
};

using Command = std::variant<CreateCollection, DropCollection, InsertOne, UpdateOne, DeleteOne, Aggregate, Find>;

// `text` is valid UTF-8 (as every text from the GUI is).
Result<Command> parse_command(std::string_view text);

}  // namespace korvane::db::mongo
