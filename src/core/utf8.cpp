/*
 * Decodes, checks, repairs and encodes UTF-8 by hand. decode is the strict judge of a sequence;
 * is_valid and lossy walk a string with it, stepping by the length it reports, and pass ASCII
 * bytes themselves. append and char_count do no validation.
 */
#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace nimbet::utf8 {

// Reads the first byte unchecked, so pos must be below s.size().
std::optional<char32_t> decode(std::string_view s, std::size_t pos, std::size_t& len) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(pos);
  len = 1;
  if (c0 < 0x80) return c0;
  int need;
  char32_t cp;
  // These bounds apply to the second byte only. Narrowing them refuses overlong forms (E0 80, F0
  // 80), surrogates (ED A0) and values above U+10FFFF (F4 90).
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong forms, so they fall through to the invalid case.
  if (c0 >= 0xC2 && c0 <= 0xDF) { need = 1; cp = c0 & 0x1F; }
  else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2; cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3; cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  for (int i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) { len = i; return std::nullopt; }
    const unsigned char c = b(pos + i);
    const unsigned char l = (i == 1) ? lo : 0x80, h = (i == 1) ? hi : 0xBF;
    // The offending byte is not counted and gets decoded afresh: E2 82 41 gives len 2, and the
    // next call starts at 41.
    if (c < l || c > h) { len = i; return std::nullopt; }
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  len = need + 1;
  return cp;
}

bool is_valid(std::string_view s) {
  std::size_t i = 0, len = 0;
  while (i < s.size()) {
    // Most text is ASCII: eight bytes at a time while it is.
    if (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // The mask tests the top bit of all eight bytes, so byte order does not matter.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) { ++i; continue; }
    if (!decode(s, i, len)) return false;
    i += len;
  }
  return true;
}

// The caller must pass a scalar value; surrogates and values above U+10FFFF are not refused here.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, len = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) { out.push_back(static_cast<char>(c)); ++i; continue; }
    if (decode(bytes, i, len)) {
      out.append(bytes.substr(i, len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += len;
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

}  // namespace nimbet::utf8
