// ssh-keygen as the reference peer for key files: a scratch directory and
// a way to run it and read what it prints.
#pragma once

#include <string>
#include <string_view>

namespace korvane::test {

struct Run {
  int status = -1;
  std::string out;  // standard output and standard error
};

// Runs a shell command line; its output is captured.
Run run(const std::string& command);

// Single-quoted for the shell.
std::string quoted(const std::string& text);

// The text without white space at either end.
std::string trimmed(std::string_view text);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// A fresh directory under the system's temporary directory, removed when
// the process ends.
std::string scratch_dir();

// The key's "SHA256:..." fingerprint as ssh-keygen -l -E sha256 prints it.
std::string keygen_fingerprint(const std::string& key_file);

}  // namespace korvane::test
