// Lines of known_hosts and of ".pub" files: the host-key check's reading of
// the file, and the public-key line readers of the key list.
#include <fuzzer/FuzzedDataProvider.h>

#include "ssh/host_keys.h"
#include "ssh_keys/key.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string key_text = input.ConsumeRandomLengthString(200);
  const std::string content = input.ConsumeRemainingBytesAsString();
  (void)ssh::find_known_host(content, "host.example:22", key_text);
  (void)ssh::pubkey_line_to_fingerprint(content);
  (void)ssh_keys::parse_public_key_line(content);
  return 0;
}
