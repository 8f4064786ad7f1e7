/*
 * Builds and examines SSH key pairs for the FFI layer and returns them as texts. New keys go
 * through generate_private_key, public_blob and write_openssh, and the public line and fingerprint
 * come from that same blob. generate_ssh_key also seals the private text under a key derived from
 * the master password and wipes both afterwards. inspect_private_key decodes a key the user brings
 * in, retrying once on a repadded copy of an unencrypted OpenSSH text, and normalises an rsa-sha2
 * name to "ssh-rsa" before it builds the public line.
 */
#include "ssh_keys/key_pairs.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <ctime>

#include "crypto/base64.h"
#include "crypto/key_derivation.h"
#include "crypto/sealed_blob.h"
#include "ssh_keys/key.h"
#include "ssh_keys/openssh_file.h"
#include "ssh_keys/private_key.h"

namespace korvane::ssh_keys {

namespace {

constexpr std::string_view kInspectComment = "korvane";
constexpr std::string_view kSpace = " \t\n\v\f\r";
// The block size of the "none" cipher; an unencrypted private section must be a whole number of
// these.
constexpr size_t kPlainBlockSize = 8;

// Returns an empty view when the text is all whitespace; otherwise the view from the first to the
// last non-space character, e.g. "  ab \n" gives "ab".
std::string_view trim(std::string_view text) {
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// An empty passphrase counts as none, so write_openssh gets "" (unencrypted) and the readers get
// no passphrase at all.
std::optional<std::string_view> given(const std::optional<std::string>& passphrase) {
  if (!passphrase || passphrase->empty()) return std::nullopt;
  return std::string_view(*passphrase);
}

// Any name containing "rsa" (ssh-rsa, rsa-sha2-256, ...) gives "rsa"; names matched by no branch,
// such as DSA's, are returned unchanged.
std::string type_label(std::string_view algorithm) {
  if (algorithm == "ssh-ed25519") return "ed25519";
  if (algorithm.find("rsa") != std::string_view::npos) return "rsa";
  if (algorithm == "ecdsa-sha2-nistp256") return "ecdsa-p256";
  if (algorithm == "ecdsa-sha2-nistp384") return "ecdsa-p384";
  if (algorithm == "ecdsa-sha2-nistp521") return "ecdsa-p521";
  return std::string(algorithm);
}

// Some tools pad the private section of unencrypted OpenSSH keys past the
// next multiple of 8, which strict readers refuse. Rewrites the padding to
// the minimal 1, 2, ..., p and fixes the section's length; leaves the data
// as it is when it is not such a key.
void repad_private_section(Bytes& data) {
  WireReader in(data.span());
  auto magic = in.raw(kOpensshMagic.size());
  if (!magic || std::string_view(reinterpret_cast<const char*>(magic->data()), magic->size()) !=
                    kOpensshMagic) {
    return;
  }
  // The header must name cipher "none", skip the KDF name and options, hold exactly one key and
  // skip its public blob; any mismatch leaves the data untouched.
  auto cipher = in.text();
  if (!cipher || *cipher != "none" || !in.string() || !in.string()) return;
  auto count = in.u32();
  if (!count || *count != 1 || !in.string()) return;
  // Where the section's length prefix starts, so that the rewrite copies everything before it
  // verbatim.
  const size_t length_at = in.offset();
  auto section = in.string();
  // The section must end the data (no GCM tag follows) and must not be empty, because its last
  // byte is read next.
  if (!section || !in.at_end() || section->empty()) return;

  const size_t length = section->size();
  // The last byte gives the padding length n, and the last n bytes must read 1..n, e.g. a section
  // ending in 01 02 ... 0a has n = 10.
  const size_t n = section->back();
  if (n < 1 || n > length) return;
  for (size_t i = 0; i < n; ++i) {
    if ((*section)[length - n + i] != i + 1) return;
  }
  const size_t content = length - n;
  // The minimal padding: a 48-byte section with n = 11 has 37 bytes of content, 37 % 8 = 5, so p =
  // 3 and the new length is 40. When p already equals n there is nothing to change.
  const size_t p = (kPlainBlockSize - content % kPlainBlockSize) % kPlainBlockSize;
  if (p == n) return;

  WireWriter out;
  out.raw(data.span().first(length_at));
  out.u32(static_cast<uint32_t>(content + p));
  out.raw(section->first(content));
  for (uint8_t pad = 1; pad <= p; ++pad) out.bytes().push_back(pad);
  data = out.take();
}

KorvaneError cannot_parse(const std::string& why) {
  return KorvaneError::key_generation("Cannot parse private key: " + why);
}

}  // namespace

Result<FfiKeyPair, KorvaneError> generate_keypair(const std::string& comment, FfiKeyType type,
                                                  const std::optional<std::string>& passphrase) {
  // The blob, the written file and the public line all come from this one key, and the fingerprint
  // is taken over the blob.
  auto key = generate_private_key(type, comment);
  if (!key) return Err(KorvaneError::key_generation(key.error()));
  auto blob = public_blob(key->pkey.get(), key->algorithm);
  if (!blob) return Err(KorvaneError::key_generation(blob.error()));
  auto text = write_openssh(*key, given(passphrase).value_or(""));
  if (!text) return Err(KorvaneError::key_generation(text.error()));
  std::string fingerprint = key_fingerprint(blob->span());
  std::string line = public_key_line({key->algorithm, std::move(blob).value(), comment});
  // Only Ed25519 is labelled "ed25519"; every other type is labelled "rsa".
  return FfiKeyPair{type == FfiKeyType::Ed25519 ? "ed25519" : "rsa", std::move(text).value(), std::move(line),
                    std::move(fingerprint)};
}

Result<FfiGeneratedSshKey, KorvaneError> generate_ssh_key(const std::string& name, FfiKeyType type,
                                                          std::string_view master_password,
                                                          std::span<const uint8_t> salt) {
  // The vault key is derived first, so a failure there returns before any key is generated.
  auto vault_key = crypto::derive_master_key(master_password, salt);
  if (!vault_key) return Err(vault_key.error());
  // With no passphrase, the text that gets sealed is an unencrypted OpenSSH file.
  auto pair = generate_keypair(name, type, std::nullopt);
  if (!pair) return Err(pair.error());
  auto sealed = crypto::encrypt_with_master_key(vault_key->key, Bytes(pair->private_key).span());
  // The private text and the derived key are wiped before the sealing result is checked, so they
  // are wiped on failure too.
  OPENSSL_cleanse(pair->private_key.data(), pair->private_key.size());
  OPENSSL_cleanse(vault_key->key.data(), vault_key->key.size());
  if (!sealed) return Err(sealed.error());

  const char* type_name = type == FfiKeyType::Ed25519   ? "Ed25519"
                          : type == FfiKeyType::Rsa2048 ? "RSA 2048"
                                                        : "RSA 4096";
  // The id is a random UUID string and created_at is Unix time in seconds.
  return FfiGeneratedSshKey{.id = boost::uuids::to_string(boost::uuids::random_generator()()),
                            .name = name,
                            .key_type = type_name,
                            .public_key = std::move(pair->public_key),
                            .fingerprint = std::move(pair->fingerprint),
                            .created_at = static_cast<int64_t>(std::time(nullptr)),
                            .sealed_private_key = crypto::base64_encode(sealed->span())};
}

Result<FfiKeyPair, KorvaneError> inspect_private_key(const std::string& text,
                                                     const std::optional<std::string>& passphrase) {
  const auto pass = given(passphrase);
  // The text handed back to the caller: the input, unless the repaired text is the one that
  // decoded.
  std::string used = text;
  auto key = decode_private_key(text, pass);
  if (!key) {
    // Only the first error is reported: the repaired text is a guess of
    // ours and its failure says nothing the user can act on.
    const std::string first_error = key.error().message;
    // The repair unarmours, repads and re-armours. When the result equals the input byte for byte,
    // retrying would fail the same way. Re-armouring rewraps the text at 70 columns, so an input
    // wrapped differently is retried even when its padding was already minimal.
    auto data = unarmour_openssh(trim(text));
    if (!data) return Err(cannot_parse(first_error));
    repad_private_section(*data);
    std::string repaired = armour_openssh(data->span());
    if (repaired == text) return Err(cannot_parse(first_error));
    key = decode_private_key(repaired, pass);
    if (!key) return Err(cannot_parse(first_error));
    used = std::move(repaired);
  }

  auto blob = public_blob(key->pkey.get(), key->algorithm);
  if (!blob) return Err(KorvaneError::key_generation("Bad public key blob: " + blob.error()));
  std::string label = type_label(key->algorithm);
  std::string name = key->algorithm;
  // The blob's leading name is replaced by "ssh-rsa" and the rest of the blob is copied after it.
  // If the name cannot be read, the blob stays as it is.
  if (name.starts_with("rsa-sha2")) {
    // A signature algorithm's name, not a key type: the key is "ssh-rsa".
    name = "ssh-rsa";
    WireReader in(blob->span());
    if (in.text()) {
      WireWriter out;
      out.text(name);
      out.raw(blob->span().subspan(in.offset()));
      blob = out.take();
    }
  }

  // The line is read back through parse_public_key_line, so the returned line and the fingerprint
  // come from a blob that parses as a known key. When it does not parse, the fingerprint is taken
  // over the raw blob and the unparsed line is returned.
  std::string line = name + " " + crypto::base64_encode(blob->span()) + " " + std::string(kInspectComment);
  std::string fingerprint;
  if (auto parsed = parse_public_key_line(line)) {
    parsed->comment = std::string(kInspectComment);
    fingerprint = key_fingerprint(parsed->blob.span());
    line = public_key_line(*parsed);
  } else {
    fingerprint = key_fingerprint(blob->span());
  }
  return FfiKeyPair{std::move(label), std::move(used), std::move(line), std::move(fingerprint)};
}

std::optional<std::string> public_key_from_pem(const std::string& text, const std::optional<std::string>& passphrase) {
  // Reading the public part first gives the header blob without any passphrase, plus the comment
  // for unencrypted files. Only when that fails is the key decoded with the passphrase.
  if (auto pub = read_openssh_public(trim(text))) return public_key_line(*pub);
  auto key = decode_private_key(text, given(passphrase));
  if (!key) return std::nullopt;
  auto blob = public_blob(key->pkey.get(), key->algorithm);
  if (!blob) return std::nullopt;
  return public_key_line({key->algorithm, std::move(blob).value(), key->comment});
}

bool ed25519_verify(std::string_view public_key, std::span<const uint8_t> message, std::string_view signature) {
  auto key_bytes = crypto::base64_decode(trim(public_key));
  auto sig = crypto::base64_decode(trim(signature));
  // The key must decode to 32 raw bytes and the signature to 64; anything else gives false without
  // calling OpenSSL.
  if (!key_bytes || !sig || key_bytes->size() != 32 || sig->size() != 64) return false;
  EvpPkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key_bytes->data(), key_bytes->size()));
  EvpMdCtx ctx(EVP_MD_CTX_new());
  // The digest is null because Ed25519 signs the message in one pass, without a separate hash.
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), message.data(), message.size()) == 1;
  // Runs on every path, success or not; its message is discarded.
  take_openssl_errors("");
  return ok;
}

}  // namespace korvane::ssh_keys
