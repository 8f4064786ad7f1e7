#include "text_helpers.h"

#include <cstdint>
#include <cstring>

namespace korvane {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view ascii_trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

namespace {

// One step of UTF-8 decoding at `i`: a valid sequence's width, or the number
// of bytes that looked right before it went wrong (`incomplete` when the
// input ended inside the sequence).
struct Utf8Step {
  size_t width = 0;
  size_t bad = 0;
  bool incomplete = false;
};

Utf8Step utf8_step(const unsigned char* s, size_t n, size_t i) {
  unsigned char b = s[i];
  if (b < 0x80) return {.width = 1};
  size_t width;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    width = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    width = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    width = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return {.bad = 1};
  }
  if (i + 1 >= n) return {.bad = 1, .incomplete = true};
  if (s[i + 1] < lo || s[i + 1] > hi) return {.bad = 1};
  for (size_t k = 2; k < width; ++k) {
    if (i + k >= n) return {.bad = k, .incomplete = true};
    if ((s[i + k] & 0xC0) != 0x80) return {.bad = k};
  }
  return {.width = width};
}

// Where the first byte that is not valid UTF-8 starts, or with
// `nul_unfit` also the first NUL; the size when there is none. Eight ASCII
// bytes are passed at once: the bulk of every result and every cell.
size_t first_unfit(std::string_view text, bool nul_unfit) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  constexpr uint64_t kLow = 0x0101010101010101, kHigh = 0x8080808080808080;
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s + i, 8);
      const uint64_t unfit = nul_unfit ? (word | ((word - kLow) & ~word)) : word;
      if ((unfit & kHigh) == 0) {
        i += 8;
        continue;
      }
    }
    if (nul_unfit && s[i] == 0) return i;
    Utf8Step step = utf8_step(s, n, i);
    if (step.bad) return i;
    i += step.width;
  }
  return n;
}

// Appends `text` with each invalid sequence replaced by U+FFFD, the valid
// runs between them in one piece each.
void append_lossy(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const size_t fit = first_unfit(text, false);
    out.append(text.substr(0, fit));
    if (fit == text.size()) return;
    out += "\xEF\xBF\xBD";
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    text.remove_prefix(fit + utf8_step(s, text.size(), fit).bad);
  }
}

}  // namespace

std::string to_hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string normalize_key_type(std::string_view text) {
  auto has = [&](std::string_view upper, std::string_view lower) {
    return text.find(upper) != std::string_view::npos || text.find(lower) != std::string_view::npos;
  };
  if (has("ED25519", "ed25519")) return "ssh-ed25519";
  if (has("RSA", "rsa")) return "ssh-rsa";
  if (has("ECDSA", "ecdsa")) return "ecdsa";
  if (has("OPENSSH", "openssh")) return "openssh";
  return "unknown";
}

std::optional<std::string> utf8_error(std::string_view text) {
  const size_t at = first_unfit(text, false);
  if (at == text.size()) return std::nullopt;
  const Utf8Step step = utf8_step(reinterpret_cast<const unsigned char*>(text.data()), text.size(), at);
  if (step.incomplete) return "incomplete utf-8 byte sequence from index " + std::to_string(at);
  return "invalid utf-8 sequence of " + std::to_string(step.bad) + " bytes from index " + std::to_string(at);
}

std::string utf8_lossy_owned(std::string&& bytes) {
  std::string given = std::move(bytes);  // freed on return, whatever comes back
  const size_t fit = first_unfit(given, false);
  if (fit == given.size()) return given;
  std::string out;
  out.reserve(given.size() + 8);
  out.append(given, 0, fit);
  append_lossy(out, std::string_view(given).substr(fit));
  return out;
}

std::optional<std::string> utf8_lossy_without_nul(std::string_view bytes) {
  size_t fit = first_unfit(bytes, true);
  if (fit == bytes.size()) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + 8);
  out.append(bytes.substr(0, fit));
  // NUL bytes split the rest into runs that append_lossy repairs.
  std::string_view rest = bytes.substr(fit);
  for (;;) {
    size_t nul = rest.find('\0');
    append_lossy(out, rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    out += "\xEF\xBF\xBD";
    rest.remove_prefix(nul + 1);
  }
  return out;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lossy(out, text);
  return out;
}

}  // namespace korvane
