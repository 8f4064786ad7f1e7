/*
 * Writes a value as indented text, returning the writer's exception message as an error.
 */
#include "server/json.h"

namespace korvane::mcp {

Result<std::string> pretty(const Json& value) {
  try {
    return value.dump(2);
  } catch (const Json::exception& e) {
    return Err{std::string(e.what())};
  }
}

}  // namespace korvane::mcp
