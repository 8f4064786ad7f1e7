#include "api/agent_api.h"

#include "agent/key_files.h"
#include "key_agent/endpoint.h"
#include "text_helpers.h"

namespace korvane::api {

std::string key_agent_endpoint() { return key_agent::endpoint(); }

bool agent_is_key_encrypted(std::string private_key) { return agent::is_private_key_encrypted(private_key); }

Result<std::vector<FfiDiscoveredKey>> agent_scan_ssh_directory() {
  auto files = agent::scan_ssh_directory();
  if (!files) return Err(files.error());
  std::vector<FfiDiscoveredKey> keys;
  for (const auto& file : *files) {
    std::string path = utf8_lossy(file.path);
    std::string name = utf8_lossy(file.name);
    FfiAgentKey record = agent::describe_key_file(name, name, file.text, path);
    FfiDiscoveredKey key{.path = std::move(path),
                         .name = std::move(name),
                         .key_type = std::move(record.key_type),
                         .is_encrypted = record.is_encrypted,
                         .public_key = std::nullopt,
                         .fingerprint = std::move(record.fingerprint)};
    if (!record.public_key.starts_with("(")) key.public_key = std::move(record.public_key);
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace korvane::api
