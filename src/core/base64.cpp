/*
 * Converts between bytes and digits through a bit accumulator: encoding shifts in 8 bits and takes
 * out 6, decoding shifts in 6 and takes out 8. Decoding accepts only texts that encoding can
 * produce.
 */
#include "core/base64.h"

#include <cstdint>

namespace nimbet::base64 {

namespace {

constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int digit_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string encode_url(std::string_view bytes) {
  std::string out;
  // Rounded up: 1 byte gives (4 + 2) / 3 = 2 digits, 3 bytes give 14 / 3 = 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kDigits[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += kDigits[(acc << (6 - bits)) & 0x3F];
  return out;
}

std::optional<std::string> decode_url(std::string_view text) {
  // A last group of one digit holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = digit_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // What is left must be padding bits of zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace nimbet::base64
