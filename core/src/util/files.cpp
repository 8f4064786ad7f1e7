#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/fd.h"

namespace korvane::files {

std::string error_text(int err) { return std::generic_category().message(err); }

std::string os_error(int err) { return fmt::format("{} (os error {})", error_text(err), err); }

Result<std::string, int> read_whole_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Err{errno};
  return read_whole_fd(fd.get());
}

Result<std::string, int> read_whole_fd(int fd) {
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{errno};
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

ByteSource memory_source(std::span<const uint8_t> bytes) {
  return [bytes, offset = size_t{0}](uint8_t* out, size_t size) mutable -> Result<size_t> {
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
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// ---- input ----

InputFile::InputFile(int fd, size_t buffer_size) : fd_(fd), buffer_(buffer_size) {}

InputFile::InputFile(InputFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)), start_(o.start_), end_(o.end_) {}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<InputFile> InputFile::open(const std::string& path, size_t buffer_size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{error_text(errno)};
  return InputFile(fd, buffer_size);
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
    if (size >= buffer_.size()) return read_some(fd_, out, size);
    auto n = read_some(fd_, buffer_.data(), buffer_.size());
    if (!n) return n;
    start_ = 0;
    end_ = *n;
  }
  size_t n = std::min(size, end_ - start_);
  std::memcpy(out, buffer_.data() + start_, n);
  start_ += n;
  return n;
}

ByteSource InputFile::source() {
  return [this](uint8_t* out, size_t size) { return read(out, size); };
}

// ---- output ----

namespace {

// Opens for ReplacePrivate: never through a link, never a file of another
// user, and an earlier file keeps no wider permissions than a new one gets.
Result<int> open_replace_private(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err{error_text(errno)};
  struct stat st;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (st.st_uid != ::geteuid()) {
    err = EPERM;
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    err = errno;
  } else if (::ftruncate(fd, 0) != 0) {
    err = errno;
  }
  if (err != 0) {
    ::close(fd);
    return Err{error_text(err)};
  }
  return fd;
}

}  // namespace

OutputFile::OutputFile(int fd, size_t buffer_size) : fd_(fd), capacity_(buffer_size) { buffer_.reserve(buffer_size); }

OutputFile::OutputFile(OutputFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), buffer_(std::move(o.buffer_)), capacity_(o.capacity_) {}

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OutputFile> OutputFile::create(const std::string& path, Mode mode, size_t buffer_size) {
  int fd = -1;
  switch (mode) {
    case Mode::Replace:
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      break;
    case Mode::CreatePrivate:
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      break;
    case Mode::ReplacePrivate: {
      auto opened = open_replace_private(path);
      if (!opened) return Err{std::move(opened).error()};
      fd = *opened;
      break;
    }
  }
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
  if (::close(fd) != 0 && flushed) return Err{error_text(errno)};
  return flushed;
}

}  // namespace korvane::files
