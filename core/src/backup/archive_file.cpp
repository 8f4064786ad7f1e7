/*
 * Decrypts a backup archive file into a plain file. The private key text is parsed first, then the
 * archive is opened for buffered reading and an output replacement is created. read_archive
 * streams plaintext into that replacement through a ByteSink whose write and flush go to it. The
 * output is completed and then installed, so the named path gets the plaintext only after every
 * earlier step has succeeded.
 */
#include "backup/archive_file.h"

#include "backup/archive.h"
#include "backup/keys.h"
#include "util/files.h"

namespace korvane::backup {

namespace {

// 0x40000 is 256 KiB; it is the buffer size for both the archive reader and the output writer.
constexpr size_t kFileBuffer = 0x40000;

}  // namespace

Result<int64_t> decrypt_archive_to_file(const std::string& archive_path, std::string_view private_key,
                                        const std::string& output_path) {
  auto secret = parse_private_key(private_key);
  if (!secret) return Err{std::move(secret).error()};
  auto archive = files::InputFile::open(archive_path, kFileBuffer);
  if (!archive) return Err{"could not open the archive: " + archive.error()};

  auto out = files::Replacement::create(output_path, files::Replacement::Access::Private,
                                           files::Replacement::Temporary::Part, kFileBuffer);
  if (!out) return Err{"could not create the output file: " + out.error()};

  ByteSink sink{
      [&](std::span<const uint8_t> data) { return out->write(data); },
      [&] { return out->flush(); },
  };
  auto total = read_archive(archive->source(), sink, *secret);
  if (!total) return Err{std::move(total).error()};
  // complete comes before install, and a failed read returns before either, so the output path is
  // never replaced by partial plaintext.
  if (auto completed = out->complete(); !completed) return Err{"could not write the output: " + completed.error()};
  if (auto installed = out->install(); !installed) return Err{"could not save the output: " + installed.error()};
  return static_cast<int64_t>(*total);
}

}  // namespace korvane::backup
