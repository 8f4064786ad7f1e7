// What a client of the built-in agent sends: a stream of length-framed
// requests, each answered by one identity table, as one connection would.
#include <cstdlib>

#include "key_agent/agent_server.h"
#include "ssh_keys/wire.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  key_agent::IdentityTable table([](const ssh_keys::PrivateKey&) { return true; });
  ssh_keys::WireReader stream({data, size});
  while (auto request = stream.string()) {
    if (request->empty() || request->size() > key_agent::kMaxRequest) break;
    Bytes answer = table.handle(*request);
    if (answer.empty()) std::abort();  // every request gets an answer
  }
  return 0;
}
