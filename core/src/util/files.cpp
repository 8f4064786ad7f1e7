/*
 * Implements the error texts, opening and reading regular files, byte sources, buffered input and
 * output files, and whole-file replacement. open_regular feeds read_whole_file and
 * InputFile::open. OutputFile::create, which only makes new files, feeds Replacement through
 * create_part or create_unique. A Replacement is used as create, then write and flush, then
 * complete (sync and close), then install (rename over the target); until install its destructor
 * removes the temporary file. Functions whose error is an int give the errno value; the others
 * give its text.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/fd.h"

namespace korvane::files {

std::string error_text(int err) { return std::generic_category().message(err); }

std::string os_error(int err) { return fmt::format("{} (os error {})", error_text(err), err); }

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

// Only EMFILE and ENFILE add the system's text, e.g. err 24 turns "Can't create TCP/IP socket
// (24)" into "...: Too many open files"; any other err leaves the text as given.
std::string naming_descriptor_shortage(std::string text, int err) {
  if (out_of_descriptors(err)) text += ": " + error_text(err);
  return text;
}

Result<int, int> open_regular(const std::string& path) {
  // Not blocking, so that a FIFO is refused instead of waited on.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return Err{errno};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err{errno};
  // Checked before the regular-file test so that a directory reports EISDIR rather than the
  // generic EINVAL.
  if (S_ISDIR(st.st_mode)) return Err{EISDIR};
  if (!S_ISREG(st.st_mode)) return Err{EINVAL};
  // Reads of a regular file ignore the flag; it is cleared all the same, so
  // the descriptor behaves as any other opened for reading.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  // Released so that UniqueFd's destructor does not close what the caller now owns.
  return fd.release();
}

std::string open_error_text(int err) { return err == EINVAL ? kNotRegular : error_text(err); }
std::string open_os_error(int err) { return err == EINVAL ? kNotRegular : os_error(err); }

Result<std::string, int> read_whole_file(const std::string& path) {
  auto opened = open_regular(path);
  if (!opened) return Err{opened.error()};
  UniqueFd fd(*opened);
  return read_whole_fd(fd.get());
}

Result<std::string, int> read_whole_fd(int fd) {
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{errno};
    // End of file; an empty file gives an empty string.
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

ByteSource memory_source(std::span<const uint8_t> bytes) {
  return [bytes, offset = size_t{0}](uint8_t* out, size_t size) mutable -> Result<size_t> {
    // offset never passes bytes.size(), so this cannot wrap; once everything is served n is 0,
    // which tells readers the input ended.
    size_t n = std::min(size, bytes.size() - offset);
    if (n > 0) std::memcpy(out, bytes.data() + offset, n);
    offset += n;
    return n;
  };
}

Result<size_t> read_full(const ByteSource& source, uint8_t* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    auto n = source(out + got, size - got);
    if (!n) return Err{std::move(n).error()};
    // The end of input stops early, so the count can be below `size`; a source error discards what
    // was already read.
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// ---- input ----

InputFile::InputFile(int fd, size_t buffer_size) : fd_(fd), buffer_(buffer_size) {}

// The source's descriptor becomes -1 so its destructor does not close the file this one now owns.
InputFile::InputFile(InputFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)), start_(o.start_), end_(o.end_) {}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<InputFile> InputFile::open(const std::string& path, size_t buffer_size) {
  auto fd = open_regular(path);
  if (!fd) return Err{open_error_text(fd.error())};
  return InputFile(*fd, buffer_size);
}

namespace {

Result<size_t> read_some(int fd, uint8_t* out, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, out, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Err{error_text(errno)};
  }
}

}  // namespace

Result<size_t> InputFile::read(uint8_t* out, size_t size) {
  if (size == 0) return size_t{0};
  if (start_ == end_) {
    // With nothing buffered, a request at least as large as the buffer goes straight into `out`,
    // skipping a copy; a smaller one refills the buffer first.
    if (size >= buffer_.size()) return read_some(fd_, out, size);
    auto n = read_some(fd_, buffer_.data(), buffer_.size());
    if (!n) return n;
    start_ = 0;
    end_ = *n;
  }
  // Serves only what is buffered, even if less was asked: 10 bytes left and 100 asked gives 10.
  size_t n = std::min(size, end_ - start_);
  std::memcpy(out, buffer_.data() + start_, n);
  start_ += n;
  return n;
}

ByteSource InputFile::source() {
  return [this](uint8_t* out, size_t size) { return read(out, size); };
}

// ---- output ----

OutputFile::OutputFile(int fd, size_t buffer_size) : fd_(fd), capacity_(buffer_size) { buffer_.reserve(buffer_size); }

OutputFile::OutputFile(OutputFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)), capacity_(o.capacity_) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OutputFile> OutputFile::create(const std::string& path, Mode mode, size_t buffer_size) {
  const mode_t permissions = mode == Mode::CreatePrivate ? 0600 : 0666;
  // O_EXCL fails with EEXIST if the name exists in any form, a symbolic link included. The umask
  // can only narrow 0600.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions);
  if (fd < 0) return Err{error_text(errno)};
  return OutputFile(fd, buffer_size);
}

Result<void> OutputFile::write_all(const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{error_text(errno)};
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<void> OutputFile::write(std::span<const uint8_t> data) {
  // E.g. capacity 8192 with 8000 buffered: 500 more bytes flush the 8000 and are then buffered,
  // while 10000 more flush and are written directly.
  if (buffer_.size() + data.size() <= capacity_) {
    buffer_.append(data);
    return {};
  }
  if (auto flushed = flush(); !flushed) return flushed;
  if (data.size() >= capacity_) return write_all(data.data(), data.size());
  buffer_.append(data);
  return {};
}

Result<void> OutputFile::flush() {
  auto written = write_all(buffer_.data(), buffer_.size());
  // Cleared even when the write failed, so those bytes are dropped rather than retried.
  buffer_.clear();
  return written;
}

Result<void> OutputFile::sync() {
  if (auto flushed = flush(); !flushed) return flushed;
  if (::fsync(fd_) != 0) return Err{error_text(errno)};
  return {};
}

Result<void> OutputFile::close() {
  auto flushed = flush();
  int fd = std::exchange(fd_, -1);
  // fd_ is taken first so the destructor cannot close it again; a flush error outranks a close
  // error.
  if (::close(fd) != 0 && flushed) return Err{error_text(errno)};
  return flushed;
}

// ---- replacement ----

namespace {

// The permissions of the regular file at `path`, if there is one.
std::optional<mode_t> permissions_of(const std::string& path) {
  struct stat st {};
  // lstat, so a link at `path` contributes nothing; without a regular file the new one keeps its
  // creation mode.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_mode & 0777;
}

// "<path>.part". A leftover (an earlier run that died, or a link someone
// planted) is removed rather than opened: the content only ever goes into a
// file this call created itself.
Result<OutputFile> create_part(const std::string& path, OutputFile::Mode mode, size_t buffer_size, std::string& part) {
  part = path + ".part";
  ::unlink(part.c_str());
  return OutputFile::create(part, mode, buffer_size);
}

Result<OutputFile> create_unique(const std::string& path, OutputFile::Mode mode, size_t buffer_size,
                                 std::string& part) {
  // One generator per thread, seeded once, so concurrent callers need no lock.
  thread_local std::mt19937_64 names{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    part = fmt::format("{}.{:016x}.part", path, names());
    auto out = OutputFile::create(part, mode, buffer_size);
    // Only a name clash retries, recognised by its text since create reports texts; after 101
    // attempts the last error is returned.
    if (out || out.error() != error_text(EEXIST) || attempt == 100) return out;
  }
}

}  // namespace

Replacement::Replacement(std::string path, std::string part, OutputFile out)
    : path_(std::move(path)), part_(std::move(part)), out_(std::move(out)) {}

Replacement::Replacement(Replacement&& o) noexcept
    : path_(std::move(o.path_)), part_(std::exchange(o.part_, {})), out_(std::move(o.out_)) {}

Replacement::~Replacement() {
  // Not installed: the temporary is removed, so a failed or abandoned write leaves nothing behind.
  if (!part_.empty()) ::unlink(part_.c_str());
}

Result<Replacement> Replacement::create(const std::string& path, Access access, Temporary temporary,
                                        size_t buffer_size) {
  const auto mode = access == Access::Private ? OutputFile::Mode::CreatePrivate : OutputFile::Mode::CreateShared;
  std::string part;
  auto out = temporary == Temporary::Part ? create_part(path, mode, buffer_size, part)
                                          : create_unique(path, mode, buffer_size, part);
  if (!out) return Err{std::move(out).error()};
  // Built before fchmod so that an fchmod failure drops it, and its destructor removes the
  // temporary.
  Replacement replacement(path, std::move(part), std::move(out).value());
  // A shared file keeps the permissions of the one it replaces, wider or
  // narrower than new files get.
  if (access == Access::Shared) {
    auto kept = permissions_of(path);
    // Through the descriptor, so it applies to the file just created and not to whatever the name
    // now points at.
    if (kept && ::fchmod(replacement.out_.fd(), *kept) != 0) return Err{error_text(errno)};
  }
  return replacement;
}

Result<void> Replacement::complete() {
  // The data reaches the disk before install can rename it over `path`.
  if (auto synced = out_.sync(); !synced) return synced;
  return out_.close();
}

Result<void> Replacement::install() {
  // rename replaces `path` in one step, a link there included. On failure part_ is kept, so the
  // destructor still removes the temporary.
  if (::rename(part_.c_str(), path_.c_str()) != 0) return Err{error_text(errno)};
  part_.clear();
  return {};
}

}  // namespace korvane::files
