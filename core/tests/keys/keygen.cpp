#include "keys/keygen.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "crypto/base64.h"
#include "support/sshd_server.h"

namespace korvane::test {

std::string trimmed(std::string_view text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

void write_key_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), 0600);
}

std::string keygen_fingerprint(const std::string& key_file) {
  CommandResult r = run_command("ssh-keygen -l -E sha256 -f " + shell_quote(key_file));
  // "<bits> SHA256:<digest> <comment> (<TYPE>)"
  std::istringstream words(r.output);
  std::string bits, fingerprint;
  words >> bits >> fingerprint;
  return r.status == 0 ? fingerprint : "ssh-keygen failed: " + r.output;
}

std::string with_bcrypt_rounds(const std::string& openssh_text, uint32_t rounds) {
  const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----", end = "-----END OPENSSH PRIVATE KEY-----";
  const size_t from = openssh_text.find(begin) + begin.size();
  std::string body;
  for (char c : openssh_text.substr(from, openssh_text.find(end) - from)) {
    if (!std::isspace(static_cast<unsigned char>(c))) body += c;
  }
  Bytes data = crypto::base64_decode(body).value();
  auto u32_at = [&](size_t at) {
    return uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 | uint32_t{data[at + 2]} << 8 | data[at + 3];
  };
  // magic, cipher name, KDF name, then the KDF options: salt and rounds.
  size_t at = std::string_view("openssh-key-v1").size() + 1;
  at += 4 + u32_at(at);
  at += 4 + u32_at(at);
  at += 4;
  at += 4 + u32_at(at);
  for (int k = 0; k < 4; ++k) data[at + k] = static_cast<uint8_t>(rounds >> (24 - 8 * k));
  const std::string encoded = crypto::base64_encode(data.span());
  std::string text = begin + "\n";
  for (size_t i = 0; i < encoded.size(); i += 70) text += encoded.substr(i, 70) + "\n";
  return text + end + "\n";
}

std::string pkcs8_with_iterations(int iterations) {
  unsigned char salt[16] = {1}, iv[16] = {2}, sealed[48] = {3};
  X509_ALGOR* scheme = PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), iterations, salt, sizeof salt, iv, NID_hmacWithSHA256);
  X509_SIG* sig = X509_SIG_new();
  X509_ALGOR* algorithm = nullptr;
  ASN1_OCTET_STRING* data = nullptr;
  X509_SIG_getm(sig, &algorithm, &data);
  X509_ALGOR_copy(algorithm, scheme);
  ASN1_OCTET_STRING_set(data, sealed, sizeof sealed);
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8(out, sig);
  char* text = nullptr;
  const long size = BIO_get_mem_data(out, &text);
  std::string pem(text, static_cast<size_t>(size));
  BIO_free(out);
  X509_SIG_free(sig);
  X509_ALGOR_free(scheme);
  return pem;
}

}  // namespace korvane::test
