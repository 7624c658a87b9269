// Hex and byte helpers for the phone-link tests.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbet::test {

// Reads two digits per byte, so "0aff" gives {0x0a, 0xff}. A lone last digit is dropped, and a
// pair such as "zz" makes std::stoi throw.
inline std::vector<uint8_t> unhex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

template <class Bytes>
std::string hex(const Bytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Taking each element as uint8_t keeps b >> 4 within 0 to 15, even when the container holds
  // negative chars.
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

inline std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
inline std::vector<uint8_t> repeat(uint8_t b, std::size_t n) { return std::vector<uint8_t>(n, b); }

}  // namespace nimbet::test
