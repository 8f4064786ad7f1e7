/*
 * Reads and writes the openssh-key-v1 private-key file: armoured base64 around a binary container
 * holding a cipher name, a KDF name and options, one public blob, the private section and, for
 * GCM, a tag. Reading passes through parse_container, decrypt_section and parse_section, and each
 * stage sorts its failures into KeyError kinds, so callers can tell a missing or wrong passphrase
 * from an unsupported or damaged file. Writing builds the section, pads it to the cipher's block,
 * encrypts it with aes256-ctr under bcrypt-pbkdf when a passphrase is given, and armours the
 * result. Derived key material and section buffers are cleansed after use.
 */
#include "ssh_keys/openssh_file.h"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <array>

#include "crypto/base64.h"
#include "crypto/random.h"
#include "ssh_keys/bcrypt_pbkdf.h"
#include "text_helpers.h"

namespace korvane::ssh_keys {

namespace {

// The width of each base64 line that armour_openssh writes.
constexpr size_t kLineWidth = 70;
constexpr size_t kPlainBlockSize = 8;
constexpr size_t kSaltSize = 16;
// The bcrypt-pbkdf cost for newly written keys; reading accepts any count up to kMaxBcryptRounds.
constexpr uint32_t kRounds = 16;
constexpr std::string_view kNewKeyCipher = "aes256-ctr";

// bcrypt-pbkdf derives key_size + iv_size bytes, key first and IV after it. block_size governs the
// section's length check and its padding, and "none" uses 8.
struct Cipher {
  std::string_view name;
  const EVP_CIPHER* (*evp)();  // null for "none"
  size_t key_size;
  size_t iv_size;
  size_t block_size;
  size_t tag_size;  // the authentication tag after the section (GCM)
};

constexpr Cipher kCiphers[] = {
    {"none", nullptr, 0, 0, kPlainBlockSize, 0},
    {"aes128-ctr", EVP_aes_128_ctr, 16, 16, 16, 0},
    {"aes192-ctr", EVP_aes_192_ctr, 24, 16, 16, 0},
    {"aes256-ctr", EVP_aes_256_ctr, 32, 16, 16, 0},
    {"aes128-cbc", EVP_aes_128_cbc, 16, 16, 16, 0},
    {"aes192-cbc", EVP_aes_192_cbc, 24, 16, 16, 0},
    {"aes256-cbc", EVP_aes_256_cbc, 32, 16, 16, 0},
    {"aes128-gcm@openssh.com", EVP_aes_128_gcm, 16, 12, 16, 16},
    {"3des-cbc", EVP_des_ede3_cbc, 24, 8, 8, 0},
    {"aes256-gcm@openssh.com", EVP_aes_256_gcm, 32, 12, 16, 16},
};

// Matches names exactly. Both "none" and the new-key cipher are in the table, which write_openssh
// relies on when it dereferences the result.
const Cipher* find_cipher(std::string_view name) {
  for (const auto& c : kCiphers) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

struct Container {
  const Cipher* cipher = nullptr;
  std::string kdf;
  Bytes kdf_options;
  Bytes public_blob;
  Bytes section;  // the private section, encrypted unless the cipher is "none"
  Bytes tag;
};

// Checks only the structure; nothing is decrypted here. An unknown cipher name is never "none", so
// it is reported as unsupported with encrypted set. A file holding any count of keys other than
// one is unsupported.
Result<Container, KeyError> parse_container(std::string_view text) {
  auto data = unarmour_openssh(text);
  if (!data) return Err(KeyError::malformed("invalid OpenSSH key: no armoured base64 body"));
  WireReader in(data->span());
  auto magic = in.raw(kOpensshMagic.size());
  if (!magic || std::string_view(reinterpret_cast<const char*>(magic->data()), magic->size()) != kOpensshMagic) {
    return Err(KeyError::malformed("invalid OpenSSH key: the openssh-key-v1 magic is missing"));
  }
  auto cipher_name = in.text();
  auto kdf = in.text();
  auto kdf_options = in.string();
  auto count = in.u32();
  if (!cipher_name || !kdf || !kdf_options || !count) return Err(KeyError::malformed("invalid OpenSSH key: truncated header"));
  Container c;
  c.cipher = find_cipher(*cipher_name);
  if (!c.cipher) return Err(KeyError::unsupported("unsupported cipher of an encrypted key: " + std::string(*cipher_name), true));
  if (*count != 1) return Err(KeyError::unsupported("unsupported: the file holds " + std::to_string(*count) + " keys"));
  auto pub = in.string();
  auto section = in.string();
  if (!pub || !section) return Err(KeyError::malformed("invalid OpenSSH key: truncated key data"));
  // The tag_size bytes (16 for GCM, 0 otherwise) must be exactly what is left, so a section whose
  // length prefix disagrees with the data fails here.
  auto tag = in.raw(c.cipher->tag_size);
  if (!tag || !in.at_end()) return Err(KeyError::malformed("invalid OpenSSH key: wrong length of the private section"));
  c.kdf = std::string(*kdf);
  c.kdf_options = Bytes(*kdf_options);
  c.public_blob = Bytes(*pub);
  c.section = Bytes(*section);
  c.tag = Bytes(*tag);
  return c;
}

// AES under key and IV from bcrypt-pbkdf, in place. `encrypt` false decrypts
// (and checks a GCM tag).
Result<void, KeyError> run_cipher(const Cipher& cipher, std::span<const uint8_t> key_iv, Bytes& data, Bytes& tag, bool encrypt) {
  EvpCipherCtx ctx(EVP_CIPHER_CTX_new());
  const uint8_t* key = key_iv.data();
  const uint8_t* iv = key_iv.data() + cipher.key_size;
  int len = 0;
  // Two init calls let GCM's 12-byte IV length be set between choosing the cipher and giving the
  // key and IV. Padding is off because the section is already whole blocks, and Update works in
  // place over all of it.
  bool ok = ctx && EVP_CipherInit_ex(ctx.get(), cipher.evp(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
            (cipher.tag_size == 0 ||
             EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(cipher.iv_size), nullptr) == 1) &&
            EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, iv, -1) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), data.data(), &len, data.data(), static_cast<int>(data.size())) == 1;
  if (!ok) return Err(KeyError::malformed(take_openssl_errors("the cipher failed")));
  // For decryption the GCM tag must be set before Final, which checks it.
  if (cipher.tag_size && !encrypt &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
    return Err(KeyError::malformed(take_openssl_errors("the cipher failed")));
  }
  uint8_t tail[32];
  // Only a GCM tag mismatch is expected to fail here, which is why it is reported as a wrong
  // passphrase. CTR and CBC without padding have nothing to check, and a wrong passphrase then
  // shows in parse_section's check values.
  if (EVP_CipherFinal_ex(ctx.get(), tail, &len) != 1) {
    take_openssl_errors("");
    return Err(KeyError::wrong_passphrase("wrong passphrase: the key did not decrypt"));
  }
  // On encryption the tag exists only after Final, so it is read afterwards.
  if (cipher.tag_size && encrypt) {
    tag.resize(cipher.tag_size);
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) != 1) {
      return Err(KeyError::malformed(take_openssl_errors("the cipher failed")));
    }
  }
  return {};
}

// Opens the private section in place.
Result<void, KeyError> decrypt_section(Container& c, std::optional<std::string_view> passphrase) {
  const Cipher& cipher = *c.cipher;
  if (cipher.evp == nullptr) {
    // "none" must come with KDF "none" and empty options.
    if (c.kdf != "none" || !c.kdf_options.empty()) return Err(KeyError::malformed("invalid OpenSSH key: a KDF without a cipher"));
    return {};
  }
  if (c.kdf != "bcrypt") return Err(KeyError::unsupported("unsupported KDF of an encrypted key: " + c.kdf, true));
  WireReader options(c.kdf_options.span());
  auto salt = options.string();
  auto rounds = options.u32();
  // The options must be exactly a salt string followed by a u32 round count, with a non-empty salt
  // and a nonzero count.
  if (!salt || !rounds || !options.at_end() || salt->empty() || *rounds == 0) {
    return Err(KeyError::malformed("invalid OpenSSH key: malformed bcrypt options"));
  }
  // The round limit is checked before the passphrase, so an oversized cost reports Unsupported
  // even when no passphrase was given.
  if (*rounds > kMaxBcryptRounds) {
    return Err(KeyError::unsupported(
        fmt::format("unsupported: the key asks for {} bcrypt rounds, more than the {} opened here", *rounds,
                    kMaxBcryptRounds),
        true));
  }
  // Asked for only after the KDF and its options pass, so a damaged encrypted file reports
  // Malformed rather than a need for a passphrase.
  if (!passphrase || passphrase->empty()) return Err(KeyError::needs_passphrase("the key is encrypted: a passphrase is needed"));
  if (c.section.size() < cipher.block_size || c.section.size() % cipher.block_size != 0) {
    return Err(KeyError::malformed("invalid OpenSSH key: the private section is not whole cipher blocks"));
  }
  // 64 bytes cover the largest key plus IV in the table (32 + 16). The whole buffer is cleansed
  // whether or not the cipher succeeds.
  std::array<uint8_t, 64> key_iv{};
  auto material = std::span<uint8_t>(key_iv).first(cipher.key_size + cipher.iv_size);
  if (!bcrypt_pbkdf(*passphrase, *salt, *rounds, material)) return Err(KeyError::malformed("invalid OpenSSH key: bcrypt-pbkdf refused"));
  auto result = run_cipher(cipher, material, c.section, c.tag, false);
  OPENSSL_cleanse(key_iv.data(), key_iv.size());
  return result;
}

// Reads the opened private section: check values, key, comment, padding.
Result<PrivateKey, KeyError> parse_section(const Container& c) {
  const bool encrypted = c.cipher->evp != nullptr;
  // An encrypted section's length was already checked against its cipher's block in
  // decrypt_section.
  if (!encrypted && c.section.size() % kPlainBlockSize != 0) {
    return Err(KeyError::malformed("invalid OpenSSH key: wrong length of the private section"));
  }
  WireReader in(c.section.span());
  auto check1 = in.u32();
  auto check2 = in.u32();
  if (!check1 || !check2) return Err(KeyError::malformed("invalid OpenSSH key: truncated private section"));
  // After decryption, differing check values mean the passphrase was wrong; in a plain file they
  // mean damage.
  if (*check1 != *check2) {
    if (encrypted) return Err(KeyError::wrong_passphrase("wrong passphrase: the check values differ after decryption"));
    return Err(KeyError::malformed("invalid OpenSSH key: the check values differ"));
  }
  auto algorithm = in.text();
  if (!algorithm) return Err(KeyError::malformed("invalid OpenSSH key: truncated private section"));
  auto pkey = read_private_fields(in, *algorithm);
  if (!pkey) return Err(pkey.error());
  auto comment = in.text();
  if (!comment) return Err(KeyError::malformed("invalid OpenSSH key: truncated private section"));
  // The padding is exactly what reaches the next block: 1, 2, 3, ...
  size_t padding = in.remaining();
  auto pad = in.raw(padding);
  bool pad_ok = padding < c.cipher->block_size;
  for (size_t i = 0; pad_ok && i < padding; ++i) pad_ok = (*pad)[i] == i + 1;
  if (!pad_ok) return Err(KeyError::malformed("invalid OpenSSH key: wrong padding of the private section"));

  PrivateKey key{std::move(pkey).value(), std::string(*algorithm), std::string(*comment)};
  // The header blob must parse, and the blob rebuilt from the private key under the header's name
  // must equal it byte for byte.
  auto header = parse_public_blob(c.public_blob.span());
  if (!header) return Err(KeyError::malformed("invalid OpenSSH key: " + header.error()));
  auto blob = public_blob(key.pkey.get(), header->algorithm);
  if (!blob || !(*blob == c.public_blob)) {
    return Err(KeyError::malformed("invalid OpenSSH key: the public key does not match the private key"));
  }
  return key;
}

}  // namespace

std::optional<Bytes> unarmour_openssh(std::string_view text) {
  // Takes the first begin marker and the first end marker after it, and ignores text outside them.
  // All ASCII whitespace between the markers is dropped, so line width and CRLF endings do not
  // matter.
  size_t begin = text.find(kOpensshBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  begin += kOpensshBegin.size();
  size_t end = text.find(kOpensshEnd, begin);
  if (end == std::string_view::npos) return std::nullopt;
  std::string body;
  for (char ch : text.substr(begin, end - begin)) {
    if (!is_ascii_space(ch)) body += ch;
  }
  auto data = crypto::base64_decode(body);
  if (!data) return std::nullopt;
  return std::move(data).value();
}

std::string armour_openssh(std::span<const uint8_t> data) {
  std::string body = crypto::base64_encode(data);
  std::string out(kOpensshBegin);
  out += '\n';
  // Lines of 70 characters, each ending in a newline; the base64 copy is cleansed afterwards
  // because it encodes the key.
  for (size_t i = 0; i < body.size(); i += kLineWidth) {
    out.append(body, i, kLineWidth);
    out += '\n';
  }
  OPENSSL_cleanse(body.data(), body.size());
  out += kOpensshEnd;
  out += '\n';
  return out;
}

Result<PrivateKey, KeyError> read_openssh(std::string_view text, std::optional<std::string_view> passphrase) {
  auto c = parse_container(text);
  if (!c) return Err(c.error());
  if (auto opened = decrypt_section(*c, passphrase); !opened) return Err(opened.error());
  auto key = parse_section(*c);
  // The opened section is cleansed whether or not parsing succeeded.
  OPENSSL_cleanse(c->section.data(), c->section.size());
  return key;
}

Result<PublicKey, KeyError> read_openssh_public(std::string_view text) {
  auto c = parse_container(text);
  if (!c) return Err(c.error());
  std::string comment;
  // Only unencrypted files are read in full, and only to get the comment. An encrypted file yields
  // an empty comment without needing a passphrase, while an unencrypted file with a damaged
  // section fails entirely.
  if (c->cipher->evp == nullptr) {
    auto key = read_openssh(text, std::nullopt);
    if (!key) return Err(key.error());
    comment = std::move(key->comment);
  }
  auto header = parse_public_blob(c->public_blob.span());
  if (!header) return Err(KeyError::malformed("invalid OpenSSH key: " + header.error()));
  header->comment = std::move(comment);
  return std::move(header).value();
}

Result<std::string> write_openssh(const PrivateKey& key, std::string_view passphrase) {
  // An empty passphrase writes an unencrypted file; any other passphrase selects aes256-ctr.
  const Cipher& cipher = *find_cipher(passphrase.empty() ? "none" : kNewKeyCipher);
  auto blob = public_blob(key.pkey.get(), key.algorithm);
  if (!blob) return Err(blob.error());

  // One random 32-bit value written twice; readers compare the two copies.
  uint32_t check = 0;
  std::array<uint8_t, 4> check_bytes{};
  if (auto r = crypto::fill_random(check_bytes); !r) return Err(r.error());
  for (uint8_t b : check_bytes) check = (check << 8) | b;

  WireWriter section;
  section.u32(check);
  section.u32(check);
  section.text(key.algorithm);
  if (auto r = write_private_fields(section, key); !r) return Err(r.error());
  section.text(key.comment);
  // Pads with 1, 2, ... up to the cipher's block, e.g. a 45-byte section under AES gets 01 02 03
  // to reach 48; plain sections pad to 8.
  for (uint8_t pad = 1; section.bytes().size() % cipher.block_size != 0; ++pad) section.raw(std::span(&pad, 1));
  Bytes secret = section.take();

  WireWriter kdf_options;
  Bytes tag;
  if (cipher.evp) {
    std::array<uint8_t, kSaltSize> salt{};
    if (auto r = crypto::fill_random(salt); !r) return Err(r.error());
    kdf_options.string(salt);
    kdf_options.u32(kRounds);
    // 48 bytes hold aes256-ctr's 32-byte key and 16-byte IV.
    std::array<uint8_t, 48> key_iv{};
    auto material = std::span<uint8_t>(key_iv).first(cipher.key_size + cipher.iv_size);
    if (!bcrypt_pbkdf(passphrase, salt, kRounds, material)) return Err("bcrypt-pbkdf refused the passphrase");
    auto sealed = run_cipher(cipher, material, secret, tag, true);
    OPENSSL_cleanse(key_iv.data(), key_iv.size());
    if (!sealed) {
      OPENSSL_cleanse(secret.data(), secret.size());
      // Only the message of the KeyError is kept.
      return Err(sealed.error().message);
    }
  }

  WireWriter out;
  // The layout matches what parse_container reads; the tag is empty for CTR.
  out.raw({reinterpret_cast<const uint8_t*>(kOpensshMagic.data()), kOpensshMagic.size()});
  out.text(cipher.name);
  out.text(cipher.evp ? "bcrypt" : "none");
  out.string(kdf_options.bytes().span());
  out.u32(1);
  out.string(blob->span());
  out.string(secret.span());
  out.raw(tag.span());
  OPENSSL_cleanse(secret.data(), secret.size());
  Bytes data = out.take();
  std::string text = armour_openssh(data.span());
  OPENSSL_cleanse(data.data(), data.size());
  return text;
}

}  // namespace korvane::ssh_keys
