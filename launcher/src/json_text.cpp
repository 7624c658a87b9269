/*
 * Builds JSON fragments byte by byte, escaping what a string literal may not hold raw.
 */
#include "json_text.h"

#include <cstdio>

namespace nimbet::launcher {

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string json_opt_number(const std::optional<uint32_t>& n) {
  return n ? std::to_string(*n) : std::string("null");
}

}  // namespace nimbet::launcher
