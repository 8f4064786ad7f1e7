#include "backup/archive_file.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "backup/archive.h"
#include "backup/keys.h"
#include "util/files.h"

namespace korvane::backup {

namespace {

constexpr size_t kFileBuffer = 0x40000;

}  // namespace

Result<int64_t> decrypt_archive_to_file(const std::string& archive_path, std::string_view private_key,
                                        const std::string& output_path) {
  auto secret = parse_private_key(private_key);
  if (!secret) return Err{std::move(secret).error()};
  auto archive = files::InputFile::open(archive_path, kFileBuffer);
  if (!archive) return Err{"could not open the archive: " + archive.error()};

  // A leftover ".part" (an earlier run that died, or a link someone planted)
  // is removed rather than opened: the plaintext only ever goes into a file
  // this call created itself, private to the user.
  const std::string part = output_path + ".part";
  ::unlink(part.c_str());
  auto out = files::OutputFile::create(part, files::OutputFile::Mode::CreatePrivate, kFileBuffer);
  if (!out) return Err{"could not create the output file: " + out.error()};

  auto fail = [&](std::string text) -> Result<int64_t> {
    ::unlink(part.c_str());
    return Err{std::move(text)};
  };
  ByteSink sink{
      [&](std::span<const uint8_t> data) { return out->write(data); },
      [&] { return out->flush(); },
  };
  auto total = read_archive(archive->source(), sink, *secret);
  if (!total) return fail(std::move(total).error());
  if (auto synced = out->sync(); !synced) return fail("could not write the output: " + synced.error());
  if (auto closed = out->close(); !closed) return fail("could not write the output: " + closed.error());
  if (std::rename(part.c_str(), output_path.c_str()) != 0) {
    return fail("could not save the output: " + files::error_text(errno));
  }
  return static_cast<int64_t>(*total);
}

}  // namespace korvane::backup
