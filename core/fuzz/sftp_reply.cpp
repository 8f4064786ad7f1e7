// The body of a reply an SFTP server sends, read as each reply type the
// client expects: a status, a list of names, a file's attributes.
#include "ssh/sftp_protocol.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> body(data, size);
  if (auto status = ssh::sftp::read_status(body)) (void)ssh::sftp::status_text(*status);
  if (auto names = ssh::sftp::read_names(body)) {
    for (const auto& name : *names) (void)name.attrs.file_type();
  }
  ssh_keys::WireReader in(body);
  if (auto attrs = ssh::sftp::read_attrs(in)) (void)attrs->file_type();
  return 0;
}
