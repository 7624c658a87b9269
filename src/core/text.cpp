/*
 * Works on UTF-8 bytes directly: cuts and trims move by whole characters, so they do not split a
 * valid one, while hashing and the ASCII helpers go byte by byte. The trim functions return views
 * into the caller's text, which must outlive them; the cutting, lower-casing and debug functions
 * build new strings.
 */
#include "core/text.h"

#include <cstdio>

namespace nimbet::text {

std::string take_chars(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted. The cut comes where character n + 1 starts,
    // so the last kept one is whole: two characters of "héllo" are three bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(s.substr(0, i));
      ++count;
    }
  }
  return std::string(s);
}

// A cut result has max + 1 characters, since the ellipsis is added on top.
std::string cut_with_ellipsis(std::string_view s, std::size_t max) {
  if (char_count(s) <= max) return std::string(s);
  return take_chars(s, max) + "\xE2\x80\xA6";
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0, len = 0;
  while (i < s.size()) {
    auto cp = utf8::decode(s, i, len);
    // Bytes that do not decode count as content and end the trimming.
    if (!cp || !utf8::is_white_space(*cp)) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // Steps back from the last byte to the start of its character, at most four bytes.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t len = 0;
    auto cp = utf8::decode(s, start, len);
    // The decoded character must end exactly at `end`; otherwise stray continuation bytes after a
    // white space would be cut off with it.
    if (!cp || start + len != end || !utf8::is_white_space(*cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim(s).empty(); }

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    // FNV-1a mixes the byte in before multiplying; swapping the two steps would give different
    // hashes. Empty input returns the starting value.
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string fnv1a_hex(std::string_view bytes) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(fnv1a64(bytes)));
  return buf;
}

// Independent of the locale; bytes of non-ASCII characters stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_ascii_ci(s.substr(0, prefix.size()), prefix);
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0, len = 0;
  while (i < s.size()) {
    auto cp = utf8::decode(s, i, len);
    if (!cp) {
      // Undecodable bytes appear as this escape, whereas a real U+FFFD in the text is copied raw,
      // so a log line tells them apart.
      out += "\\u{fffd}";
      i += len;
      continue;
    }
    switch (*cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (*cp < 0x20 || *cp == 0x7F || (*cp >= 0x80 && *cp < 0xA0)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(*cp));
          out += buf;
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string debug_opt(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_quoted(*v) + ")" : "None";
}

}  // namespace nimbet::text
