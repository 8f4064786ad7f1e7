/*
 * Turns one Elasticsearch console line into an ElasticCommand, or into the usage text of what is
 * missing. The first word is either the keyword "create-index" or an index expression. After an
 * index, a '{' starts a search body, and the next word picks insert, update or delete.
 */
#include "db/http/elastic_command.h"

#include "db/json_object_prefix.h"
#include "unicode_text.h"

namespace korvane::db {

namespace {

Result<ElasticCommand> search(std::string_view index, std::string_view body) {
  auto parsed = parse_json_text(body);
  if (!parsed) return Err{"invalid search JSON: " + parsed.error()};
  return ElasticCommand(SearchCommand{std::string(index), std::move(*parsed)});
}

}  // namespace

Result<ElasticCommand> parse_search_command(std::string_view line) {
  auto [first, rest] = split_first_word(line);
  if (first.empty()) return Err{std::string(R"(name an index: `myindex {"query": {"match_all": {}}}`)")};
  // An index literally named "create-index" cannot be searched with this form. Everything after
  // the keyword, spaces included, becomes the name.
  if (first == "create-index") {
    if (rest.empty()) return Err{std::string("create-index <name>")};
    return ElasticCommand(CreateIndexCommand{std::string(rest)});
  }
  std::string index(first);
  if (rest.empty()) return ElasticCommand(SearchCommand{std::move(index), std::nullopt});
  // Tested before the verbs, so a JSON body is never mistaken for a verb.
  if (rest.starts_with('{')) return search(index, rest);
  auto [verb, argument] = split_first_word(rest);
  if (verb == "insert") {
    auto object = parse_json_object_prefix(argument);
    if (!object) return Err{std::move(object.error())};
    return ElasticCommand(InsertCommand{std::move(index), std::move(object->first)});
  }
  if (verb == "update") {
    auto [id, partial] = split_first_word(argument);
    if (partial.empty()) return Err{std::string("update <id> {partial-doc}")};
    auto object = parse_json_object_prefix(partial);
    if (!object) return Err{std::move(object.error())};
    return ElasticCommand(UpdateCommand{std::move(index), std::string(id), std::move(object->first)});
  }
  if (verb == "delete") {
    if (argument.empty()) return Err{std::string("delete <id>")};
    return ElasticCommand(DeleteCommand{std::move(index), std::string(argument)});
  }
  // An unknown word after the index is read as search JSON, so "logs foo" fails as invalid search
  // JSON.
  return search(index, rest);
}

}  // namespace korvane::db
