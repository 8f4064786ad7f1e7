// The Elasticsearch console's one-line commands: "index [body]" searches,
// "index insert {doc}", "index update id {partial}", "index delete id" and
// "create-index name".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "db/cell_text.h"
#include "util/result.h"

namespace korvane::db {

struct SearchCommand {
  std::string index;  // an index expression: names, patterns, exclusions
  std::optional<Json> body;
};
struct InsertCommand {
  std::string index;
  Json document;
};
struct UpdateCommand {
  std::string index;
  std::string id;
  Json partial;
};
struct DeleteCommand {
  std::string index;
  std::string id;
};
struct CreateIndexCommand {
  std::string index;
};

using ElasticCommand = std::variant<SearchCommand, InsertCommand, UpdateCommand, DeleteCommand, CreateIndexCommand>;

// The command of a console line, or the usage text of what is missing.
Result<ElasticCommand> parse_search_command(std::string_view line);

}  // namespace korvane::db
