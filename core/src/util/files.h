// Buffered file reading and writing on plain descriptors, for the streaming
// formats (backup archives, recordings). Errors are the system's own texts.
// Inputs are regular files only; outputs replace their target whole, and
// plaintext outputs are private: mode 0600, never through a symbolic link.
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

// Whether `err` says that no descriptor could be had: the process is at its
// limit of open files (EMFILE) or the whole system is (ENFILE). Closing
// sessions helps then, checking a host name or an agent does not.
bool out_of_descriptors(int err);

// A driver's text, which names only the number of such a cause or none,
// followed by the system's text when `err` is out_of_descriptors:
// "Can't create TCP/IP socket (24): Too many open files".
std::string naming_descriptor_shortage(std::string text, int err);

// Opens a regular file (symbolic links followed) for reading and gives the
// descriptor, which the caller owns. Nothing else is opened for long: a
// FIFO would hold the reading thread until a writer came, a device could
// give bytes without end. The error is the errno value: EISDIR for a
// directory, EINVAL for any other kind of file.
Result<int, int> open_regular(const std::string& path);

// The text for open_regular's EINVAL, which the system's own text would not
// explain.
inline constexpr const char* kNotRegular = "not a regular file";
// error_text and os_error, except that open_regular's EINVAL reads
// kNotRegular.
std::string open_error_text(int err);
std::string open_os_error(int err);

// A whole (small) regular file; the error is the errno value of the open or
// read that failed, as open_regular gives it.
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
    CreateShared,   // a new file only, never through a link; mode 0666 before the umask
    CreatePrivate,  // a new file only, never through a link; mode 0600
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
  // The descriptor, until close.
  int fd() const { return fd_; }

 private:
  OutputFile(int fd, size_t buffer_size);
  Result<void> write_all(const uint8_t* data, size_t size);
  int fd_;
  Bytes buffer_;
  size_t capacity_;
};

// A new file that takes the name `path` only once it is whole: it is written
// beside it and renamed over `path` after its data reached the disk, so
// that a failure at any point (a full disk, a damaged input, an input that
// is `path` itself) leaves `path` as it was. A symbolic link at `path` is
// replaced, never written through. Dropped before install(), the
// temporary file is removed.
class Replacement {
 public:
  enum class Temporary {
    // "<path>.part": a leftover of a run that died goes with the next run.
    // Two writers of one path at once spoil each other's file.
    Part,
    // "<path>.<random>.part": for files that several processes replace at
    // the same time; the last rename wins.
    Unique,
  };
  enum class Access {
    // Mode 0666 before the umask, or that of the file it replaces.
    Shared,
    // Mode 0600.
    Private,
  };
  static Result<Replacement> create(const std::string& path, Access access, Temporary temporary,
                                    size_t buffer_size);
  Replacement(Replacement&& o) noexcept;
  Replacement& operator=(Replacement&&) = delete;
  ~Replacement();

  Result<void> write(std::span<const uint8_t> data) { return out_.write(data); }
  Result<void> flush() { return out_.flush(); }
  // Flushes, syncs data and metadata to the disk and closes: the new
  // content is whole. Errors are write errors.
  Result<void> complete();
  // Renames the completed file over `path`.
  Result<void> install();

 private:
  Replacement(std::string path, std::string part, OutputFile out);
  std::string path_;
  std::string part_;  // empty once installed (or moved from)
  OutputFile out_;
};

}  // namespace korvane::files
