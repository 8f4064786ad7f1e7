#include "ssh_keys/putty_file.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <vector>

#include "crypto/base64.h"
#include "ssh_keys/openssh_file.h"
#include "ssh_keys/wire.h"
#include "text_helpers.h"

namespace korvane::ssh_keys {

namespace {

using Blob = std::vector<uint8_t>;

// Secret material is wiped when it goes out of scope.
struct Secret {
  Blob bytes;
  ~Secret() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Wire data built from secret material, wiped when it goes out of scope.
struct SecretWriter : WireWriter {
  ~SecretWriter() {
    if (bytes().size()) OPENSSL_cleanse(bytes().data(), bytes().size());
  }
};

std::optional<Blob> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  Blob out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, out[i], 16);
    if (ec != std::errc() || p != hex.data() + 2 * i + 2) return std::nullopt;
  }
  return out;
}

struct PuttyFile {
  int version = 0;
  std::string algorithm;
  std::map<std::string, std::string, std::less<>> headers;
  Blob public_blob;
  Blob private_blob;  // still encrypted when Encryption is not "none"
};

Result<PuttyFile, KeyError> parse(std::string_view text) {
  PuttyFile file;
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  auto body = [&](size_t& i, std::string_view count_text, Blob& out) -> bool {
    unsigned count = 0;
    auto [p, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
    if (ec != std::errc() || p != count_text.data() + count_text.size() || lines.size() - i < count) return false;
    std::string joined;
    for (unsigned k = 0; k < count; ++k) joined += lines[i++];
    auto decoded = crypto::base64_decode(joined);
    if (!decoded.ok()) return false;
    out.assign(decoded->data(), decoded->data() + decoded->size());
    return true;
  };
  for (size_t i = 0; i < lines.size();) {
    std::string_view line = lines[i++];
    if (line.empty()) continue;
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return Err(KeyError::malformed("malformed PuTTY key file"));
    std::string name(line.substr(0, colon));
    std::string value(line.substr(colon + 2));
    if (name.starts_with("PuTTY-User-Key-File-")) {
      file.version = name == "PuTTY-User-Key-File-2" ? 2 : name == "PuTTY-User-Key-File-3" ? 3 : -1;
      file.algorithm = value;
    } else if (name == "Public-Lines") {
      if (!body(i, value, file.public_blob)) return Err(KeyError::malformed("malformed public part in PuTTY key file"));
    } else if (name == "Private-Lines") {
      if (!body(i, value, file.private_blob)) return Err(KeyError::malformed("malformed private part in PuTTY key file"));
    } else {
      file.headers[name] = value;
    }
  }
  if (file.version != 2 && file.version != 3) return Err(KeyError::unsupported("unsupported PuTTY key file version"));
  for (const char* needed : {"Encryption", "Comment", "Private-MAC"}) {
    if (!file.headers.count(needed)) return Err(KeyError::malformed(fmt::format("PuTTY key file lacks {}", needed)));
  }
  if (file.public_blob.empty() || file.private_blob.empty()) return Err(KeyError::malformed("PuTTY key file lacks its key"));
  return file;
}

// How a version 3 file derives its keys from the passphrase.
struct Argon2Settings {
  argon2_type type = Argon2_id;
  uint32_t memory = 0, passes = 0, parallelism = 0;
  Blob salt;
};

// Read from the headers alone, and refused (unsupported) before anything
// is derived when the work they ask for is beyond any key tool's choice.
Result<Argon2Settings, KeyError> argon2_settings(const PuttyFile& file) {
  auto header = [&](const char* name) -> std::string {
    auto it = file.headers.find(name);
    return it == file.headers.end() ? std::string() : it->second;
  };
  Argon2Settings settings;
  std::string kdf = header("Key-Derivation");
  if (kdf == "Argon2id") {
    settings.type = Argon2_id;
  } else if (kdf == "Argon2i") {
    settings.type = Argon2_i;
  } else if (kdf == "Argon2d") {
    settings.type = Argon2_d;
  } else {
    return Err(KeyError::unsupported("unsupported key derivation in PuTTY key file", true));
  }
  for (auto [name, target] : {std::pair{"Argon2-Memory", &settings.memory}, std::pair{"Argon2-Passes", &settings.passes},
                              std::pair{"Argon2-Parallelism", &settings.parallelism}}) {
    std::string v = header(name);
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), *target);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return Err(KeyError::malformed("malformed Argon2 settings in PuTTY key file"));
  }
  // The file names the memory Argon2 fills; more than this is refused before
  // anything is allocated (key tools ask for a few MiB).
  constexpr uint32_t kMaxArgon2MemoryKib = uint32_t{1} << 20;
  if (settings.memory > kMaxArgon2MemoryKib) return Err(KeyError::unsupported("unsupported Argon2 memory size in PuTTY key file", true));
  // The time it takes grows with memory times passes. puttygen tunes the
  // passes to about a tenth of a second over 8 MiB; this allows a thousand
  // times that and more, about a minute of one core.
  constexpr uint64_t kMaxArgon2WorkKib = uint64_t{1} << 28;
  if (uint64_t{settings.memory} * settings.passes > kMaxArgon2WorkKib) {
    return Err(KeyError::unsupported("unsupported Argon2 passes in PuTTY key file: more work than key tools ask for", true));
  }
  auto salt = from_hex(header("Argon2-Salt"));
  if (!salt) return Err(KeyError::malformed("malformed Argon2 settings in PuTTY key file"));
  settings.salt = std::move(*salt);
  return settings;
}

// The cipher key, IV and MAC key of a file, from its passphrase.
struct Keys {
  Secret cipher_key, iv, mac_key;
};

// `argon2`: the settings of an encrypted version 3 file.
Result<void, KeyError> derive_keys(const PuttyFile& file, bool encrypted, const Argon2Settings* argon2,
                                   std::string_view passphrase, Keys& keys) {
  if (file.version == 2) {
    auto sha1 = [](std::initializer_list<std::span<const uint8_t>> parts) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
      for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
      Blob out(20);
      EVP_DigestFinal_ex(ctx, out.data(), nullptr);
      EVP_MD_CTX_free(ctx);
      return out;
    };
    std::span<const uint8_t> pass(reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size());
    if (encrypted) {
      const uint8_t zero[4] = {0, 0, 0, 0}, one[4] = {0, 0, 0, 1};
      keys.cipher_key.bytes = sha1({zero, pass});
      Blob second = sha1({one, pass});
      keys.cipher_key.bytes.insert(keys.cipher_key.bytes.end(), second.begin(), second.end());
      OPENSSL_cleanse(second.data(), second.size());
      keys.cipher_key.bytes.resize(32);
      keys.iv.bytes.assign(16, 0);
    }
    std::string_view label = "putty-private-key-file-mac-key";
    keys.mac_key.bytes =
        sha1({std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), label.size()),
              encrypted ? pass : std::span<const uint8_t>()});
    return {};
  }
  if (!encrypted) return {};  // version 3 without encryption: an empty MAC key
  Secret out;
  out.bytes.resize(80);
  int rc = argon2_hash(argon2->passes, argon2->memory, argon2->parallelism, passphrase.data(), passphrase.size(),
                       argon2->salt.data(), argon2->salt.size(), out.bytes.data(), out.bytes.size(), nullptr, 0,
                       argon2->type, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) return Err(KeyError::malformed(fmt::format("Argon2 failed: {}", argon2_error_message(rc))));
  keys.cipher_key.bytes.assign(out.bytes.begin(), out.bytes.begin() + 32);
  keys.iv.bytes.assign(out.bytes.begin() + 32, out.bytes.begin() + 48);
  keys.mac_key.bytes.assign(out.bytes.begin() + 48, out.bytes.end());
  return {};
}

Result<void, KeyError> decrypt(Blob& data, const Keys& keys) {
  if (data.size() % 16) return Err(KeyError::malformed("PuTTY key file's private part is not whole cipher blocks"));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Blob plain(data.size() + 16);
  int n1 = 0, n2 = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, keys.cipher_key.bytes.data(), keys.iv.bytes.data()) &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) &&
            EVP_DecryptUpdate(ctx, plain.data(), &n1, data.data(), static_cast<int>(data.size())) &&
            EVP_DecryptFinal_ex(ctx, plain.data() + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Err(KeyError::malformed("PuTTY key file could not be decrypted"));
  plain.resize(static_cast<size_t>(n1 + n2));
  OPENSSL_cleanse(data.data(), data.size());
  data = std::move(plain);
  return {};
}

bool mac_matches(const PuttyFile& file, const Blob& private_plain, const Keys& keys) {
  SecretWriter input;
  input.text(file.algorithm);
  input.text(file.headers.at("Encryption"));
  input.text(file.headers.at("Comment"));
  input.string(file.public_blob);
  input.string(private_plain);
  const EVP_MD* md = file.version == 2 ? EVP_sha1() : EVP_sha256();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const uint8_t no_key = 0;
  const uint8_t* key = keys.mac_key.bytes.empty() ? &no_key : keys.mac_key.bytes.data();
  HMAC(md, key, static_cast<int>(keys.mac_key.bytes.size()), input.bytes().data(), input.bytes().size(), mac, &len);
  return to_hex_lower(std::span<const uint8_t>(mac, len)) == file.headers.at("Private-MAC");
}

// The key's fields in OpenSSH's private-key order, from PuTTY's public and
// private blobs.
Result<void, KeyError> private_fields(const PuttyFile& file, const Blob& private_plain, WireWriter& out) {
  WireReader pub(file.public_blob);
  WireReader priv(private_plain);
  auto name = pub.string();
  if (!name || std::string_view(reinterpret_cast<const char*>(name->data()), name->size()) != file.algorithm) {
    return Err(KeyError::malformed("PuTTY key file's public part does not match its algorithm"));
  }
  out.text(file.algorithm);
  auto take = [](WireReader& r, int count, std::vector<std::span<const uint8_t>>& into) {
    for (int i = 0; i < count; ++i) {
      auto s = r.string();
      if (!s) return false;
      into.push_back(*s);
    }
    return true;
  };
  std::vector<std::span<const uint8_t>> p, s;
  const std::string& alg = file.algorithm;
  if (alg == "ssh-rsa") {
    if (!take(pub, 2, p) || !take(priv, 4, s)) return Err(KeyError::malformed("malformed RSA key in PuTTY key file"));
    // public e, n; private d, p, q, iqmp -> n, e, d, iqmp, p, q
    for (auto f : {p[1], p[0], s[0], s[3], s[1], s[2]}) out.string(f);
  } else if (alg == "ssh-ed25519") {
    if (!take(pub, 1, p) || !take(priv, 1, s) || p[0].size() != 32 || s[0].size() != 32) {
      return Err(KeyError::malformed("malformed Ed25519 key in PuTTY key file"));
    }
    out.string(p[0]);
    // OpenSSH keeps the seed followed by the public key.
    out.u32(static_cast<uint32_t>(s[0].size() + p[0].size()));
    out.raw(s[0]);
    out.raw(p[0]);
  } else if (alg.starts_with("ecdsa-sha2-")) {
    if (!take(pub, 2, p) || !take(priv, 1, s)) return Err(KeyError::malformed("malformed ECDSA key in PuTTY key file"));
    for (auto f : {p[0], p[1], s[0]}) out.string(f);
  } else if (alg == "ssh-dss") {
    if (!take(pub, 4, p) || !take(priv, 1, s)) return Err(KeyError::malformed("malformed DSA key in PuTTY key file"));
    for (auto f : {p[0], p[1], p[2], p[3], s[0]}) out.string(f);
  } else {
    return Err(KeyError::unsupported(fmt::format("unsupported key type {} in PuTTY key file", alg)));
  }
  return {};
}

// The file as an unencrypted OpenSSH key text, which the caller wipes.
Result<std::string, KeyError> putty_key_to_openssh(std::string_view text, std::optional<std::string_view> passphrase) {
  auto parsed = parse(text);
  if (!parsed.ok()) return Err(std::move(parsed.error()));
  PuttyFile& file = *parsed;
  const std::string& encryption = file.headers.at("Encryption");
  bool encrypted = encryption != "none";
  if (encrypted && encryption != "aes256-cbc") return Err(KeyError::unsupported("unsupported encryption in PuTTY key file", true));
  std::optional<Argon2Settings> argon2;
  if (encrypted && file.version == 3) {
    auto settings = argon2_settings(file);
    if (!settings.ok()) return Err(std::move(settings.error()));
    argon2 = std::move(*settings);
  }
  if (encrypted && !passphrase) return Err(KeyError::needs_passphrase("the PuTTY key file is encrypted and no passphrase was given"));

  Keys keys;
  if (auto d = derive_keys(file, encrypted, argon2 ? &*argon2 : nullptr, encrypted ? *passphrase : std::string_view(), keys);
      !d.ok()) {
    return Err(std::move(d.error()));
  }
  Secret private_plain{std::move(file.private_blob)};
  if (encrypted) {
    if (auto d = decrypt(private_plain.bytes, keys); !d.ok()) return Err(std::move(d.error()));
  }
  if (!mac_matches(file, private_plain.bytes, keys)) {
    if (encrypted) return Err(KeyError::wrong_passphrase("wrong passphrase for the PuTTY key file"));
    return Err(KeyError::malformed("the PuTTY key file is damaged (MAC mismatch)"));
  }

  SecretWriter section;
  uint32_t check = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
  section.u32(check);
  section.u32(check);
  if (auto f = private_fields(file, private_plain.bytes, section); !f.ok()) return Err(std::move(f.error()));
  section.text(file.headers.at("Comment"));
  for (uint8_t pad = 1; section.bytes().size() % 8; ++pad) section.u8(pad);

  SecretWriter whole;
  whole.raw({reinterpret_cast<const uint8_t*>(kOpensshMagic.data()), kOpensshMagic.size()});
  whole.text("none");
  whole.text("none");
  whole.text("");
  whole.u32(1);
  whole.string(file.public_blob);
  whole.string(section.bytes().span());
  return armour_openssh(whole.bytes().span());
}

}  // namespace

bool is_putty_key(std::string_view text) { return text.starts_with("PuTTY-User-Key-File-"); }

Result<PrivateKey, KeyError> read_putty(std::string_view text, std::optional<std::string_view> passphrase) {
  auto converted = putty_key_to_openssh(text, passphrase);
  if (!converted) return Err(std::move(converted).error());
  auto key = read_openssh(*converted, std::nullopt);
  OPENSSL_cleanse(converted->data(), converted->size());
  return key;
}

}  // namespace korvane::ssh_keys
