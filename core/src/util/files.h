// Buffered file reading and writing on plain descriptors, for the streaming
// formats (backup archives, recordings). Errors are the system's own texts.
// Plaintext outputs are created private: mode 0600, never through a
// symbolic link.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "util/bytes.h"
#include "util/result.h"

namespace korvane::files {

// The system's text for an errno value, e.g. "No such file or directory".
std::string error_text(int err);

// The same with its number, as connection and file errors show it:
// "Connection refused (os error 111)".
std::string os_error(int err);

// A whole (small) file; the error is the errno value of the open or read
// that failed.
Result<std::string, int> read_whole_file(const std::string& path);
// The rest of an open descriptor's contents, the same way.
Result<std::string, int> read_whole_fd(int fd);

// Where a stream reader takes its bytes from: fills up to `size` bytes and
// gives how many, 0 only at the end of the input.
using ByteSource = std::function<Result<size_t>(uint8_t* out, size_t size)>;

// A source over bytes in memory (which must outlive it).
ByteSource memory_source(std::span<const uint8_t> bytes);

// Reads until `size` bytes or the end of the input; gives the count.
Result<size_t> read_full(const ByteSource& source, uint8_t* out, size_t size);

class InputFile {
 public:
  static Result<InputFile> open(const std::string& path, size_t buffer_size);
  InputFile(InputFile&& o) noexcept;
  InputFile& operator=(InputFile&&) = delete;
  ~InputFile();

  // Up to `size` bytes, 0 only at the end; interrupted reads are retried.
  // Reads at least as large as the buffer bypass it.
  Result<size_t> read(uint8_t* out, size_t size);
  // This file as a ByteSource (the file must outlive it).
  ByteSource source();

 private:
  InputFile(int fd, size_t buffer_size);
  int fd_;
  Bytes buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
};

class OutputFile {
 public:
  enum class Mode {
    Replace,         // create or truncate, default permissions
    ReplacePrivate,  // create or truncate; mode 0600, no symlink, the file must be ours
    CreatePrivate,   // create a new file only; mode 0600, no symlink
  };
  static Result<OutputFile> create(const std::string& path, Mode mode, size_t buffer_size);
  OutputFile(OutputFile&& o) noexcept;
  OutputFile& operator=(OutputFile&&) = delete;
  // Closes without flushing: whatever is still buffered is dropped.
  ~OutputFile();

  Result<void> write(std::span<const uint8_t> data);
  Result<void> flush();
  // Flushes, then fsync: data and metadata on the disk.
  Result<void> sync();
  Result<void> close();

 private:
  OutputFile(int fd, size_t buffer_size);
  Result<void> write_all(const uint8_t* data, size_t size);
  int fd_;
  Bytes buffer_;
  size_t capacity_;
};

}  // namespace korvane::files
