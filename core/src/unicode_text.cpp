/*
 * Decodes UTF-8 into code points, trims and splits text at Unicode white space, and converts
 * between UTF-8 and UTF-16 little-endian. sequence_width and decode serve each_code_point in the
 * header and the trimming here. The trimming checks each sequence with character_width first, so
 * malformed bytes count as one-byte characters that are never white space. The UTF-16 decoder
 * gives none for malformed input, while the encoder expects valid UTF-8.
 */
#include "unicode_text.h"

namespace korvane {

namespace detail {

// The width comes from the lead byte alone, and a continuation byte (0x80-0xBF) yields 2, so
// character_width screens such leads before relying on it.
size_t sequence_width(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

// The masks follow the sequence's length, not its lead: "\xC2\xA0" gives (0x02 << 6) | 0x20 =
// 0xA0.
char32_t decode(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (s.size()) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
  }
}

}  // namespace detail

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// The byte count of the character at the start of non-empty `text`: its
// UTF-8 sequence when complete and well formed, else 1 (a stray byte).
size_t character_width(std::string_view text) {
  auto lead = static_cast<unsigned char>(text.front());
  if (lead < 0x80) return 1;
  // Continuation bytes and 0xF8-0xFF cannot start a sequence.
  if (lead < 0xC0 || lead >= 0xF8) return 1;
  size_t width = detail::sequence_width(lead);
  // A sequence cut off by the end of the text counts as a stray lead byte.
  if (width > text.size()) return 1;
  for (size_t i = 1; i < width; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  return width;
}

// Whether the character of `width` bytes at the start of `text` is white
// space; a stray byte never is.
bool starts_with_space(std::string_view text, size_t width) {
  // Without this, a lone byte such as 0x85 or 0xA0 would decode to itself, and both of those code
  // points are white space.
  if (width == 1 && static_cast<unsigned char>(text.front()) >= 0x80) return false;
  return is_unicode_space(detail::decode(text.substr(0, width)));
}

}  // namespace

// Text from servers and users may hold bytes that are no valid UTF-8: they
// count as characters that are not white space, one byte each.
std::string_view trim_unicode_space_end(std::string_view text) {
  while (!text.empty()) {
    // Steps back over at most three continuation bytes to where the last character can start, so
    // `last` is at most four bytes long.
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::string_view last = text.substr(start);
    // "x\xC2\xA0" loses its no-break space, but in "a \xA0" the stray byte makes `last` " \xA0",
    // whose width of 1 is not 2, so trimming stops and the space stays too.
    if (character_width(last) != last.size() || !starts_with_space(last, last.size())) break;
    text.remove_suffix(last.size());
  }
  return text;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    size_t width = character_width(text);
    if (!starts_with_space(text, width)) break;
    text.remove_prefix(width);
  }
  return trim_unicode_space_end(text);
}

std::pair<std::string_view, std::string_view> split_first_word(std::string_view text) {
  // Trimmed first so that leading white space does not give an empty first word.
  text = trim_unicode_space(text);
  size_t at = 0;
  while (at < text.size()) {
    size_t width = character_width(text.substr(at));
    if (starts_with_space(text.substr(at), width)) break;
    at += width;
  }
  return {text.substr(0, at), trim_unicode_space(text.substr(at))};
}

std::vector<uint8_t> utf16le_from_utf8(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() * 2);
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  each_code_point(text, [&](char32_t cp) {
    // U+1F600 less 0x10000 is 0xF600, whose top ten bits give 0xD83D and whose low ten bits give
    // 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
    return true;
  });
  return out;
}

std::optional<std::string> utf8_from_utf16le(std::span<const uint8_t> bytes) {
  // Checked first, so each step of the loop can read bytes[i + 1].
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  auto put = [&](char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i < bytes.size(); i += 2) {
    const char32_t unit = bytes[i] | (char32_t{bytes[i + 1]} << 8);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate needs a low one after it, and at the end of the input there is none.
      if (i + 3 >= bytes.size()) return std::nullopt;
      const char32_t low = bytes[i + 2] | (char32_t{bytes[i + 3]} << 8);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      put(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      // Together with the loop's own step, this skips both units of the pair.
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    } else {
      put(unit);
    }
  }
  return out;
}

}  // namespace korvane
