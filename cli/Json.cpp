/*
 * Builds one JSON object as text, by hand, from key and value pairs of raw bytes. Each string is
 * walked one UTF-8 sequence at a time: a good sequence is copied or escaped, a bad byte is
 * replaced and makes the string count as invalid. That verdict decides whether a second field with
 * the value's bytes in hexadecimal follows, so a reader can recover what the replacement lost.
 */
#include "cli/Json.h"

#include <cstdint>
#include <cstdio>

namespace cli {

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0 when the byte there starts none.
std::size_t sequenceAt(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  // 0x80 to 0xC1 can't start a sequence: they are continuation bytes, or leads of overlong
  // two-byte forms. From 0xF5 on, the code point would pass 0x10FFFF.
  const std::size_t length = lead >= 0xC2 && lead < 0xE0   ? 2
                             : lead >= 0xE0 && lead < 0xF0 ? 3
                             : lead >= 0xF0 && lead < 0xF5 ? 4
                                                           : 0;
  if (length == 0 || at + length > text.size()) return 0;
  // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. C3 A9
  // gives 3, then (3 << 6) | 0x29 = 0xE9.
  std::uint32_t c = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    c = (c << 6) | (next & 0x3F);
  }
  // The least code point that needs each length, indexed by length. E0 80 80 decodes to 0, below
  // 0x800, and is refused as overlong; surrogates are refused too.
  static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return length;
}

// Appends `text` as a JSON string; returns false when some byte was not UTF-8.
bool appendString(std::string& out, std::string_view text) {
  bool valid = true;
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequenceAt(text, i);
    if (length == 0) {
      out += "\\ufffd";
      valid = false;
      // Steps over one byte, not a whole sequence, so that a good character right after a broken
      // one is still found.
      ++i;
      continue;
    }
    const char c = text[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      // Six characters and the terminating null fit, since the values here are below 0x80.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
  return valid;
}

}  // namespace

std::string JsonLine(const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    // More than the opening brace means that a field came before this one.
    if (out.size() > 1) out += ',';
    appendString(out, key);
    out += ':';
    if (appendString(out, value)) continue;
    out += ',';
    appendString(out, std::string(key) + "_bytes");
    out += ":\"";
    static constexpr char kHex[] = "0123456789abcdef";
    // The high half of the byte comes first, so 0xE9 is written as e9. The casts keep bytes from
    // 0x80 up from becoming negative indexes.
    for (const char byte : value) {
      out += kHex[static_cast<unsigned char>(byte) >> 4];
      out += kHex[static_cast<unsigned char>(byte) & 15];
    }
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace cli
