// Little-endian fields of zip records, read with bounds checks and written in place.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace nimbet::pets::zip {

using Bytes = std::span<const uint8_t>;

// A view without a copy: the string must outlive the span.
inline Bytes as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Reads fields from a window of bytes; any read past its end makes ok() false and yields 0.
class FieldReader {
 public:
  explicit FieldReader(Bytes b) : b_(b) {}
  bool ok() const { return ok_; }
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return ok_ ? b_.size() - pos_ : 0; }
  uint16_t u16() { return static_cast<uint16_t>(take(2)); }
  uint32_t u32() { return static_cast<uint32_t>(take(4)); }
  uint64_t u64() { return take(8); }
  uint8_t u8() { return static_cast<uint8_t>(take(1)); }
  Bytes bytes(std::size_t n) {
    // Comparing n with what is left, instead of adding it to pos_, cannot overflow for a huge n.
    // On failure pos_ stays put and ok_ never turns true again, so a run of reads can be checked
    // once at its end.
    if (!ok_ || n > b_.size() - pos_) {
      ok_ = false;
      return {};
    }
    Bytes out = b_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  void skip(std::size_t n) { (void)bytes(n); }

 private:
  uint64_t take(std::size_t n) {
    Bytes f = bytes(n);
    uint64_t v = 0;
    // Goes from the last byte to the first, so the bytes 50 4B 03 04 become 0x04034B50.
    for (std::size_t i = f.size(); i-- > 0;) v = (v << 8) | f[i];
    return v;
  }
  Bytes b_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Appends the low byte first whatever the host's byte order: 0x0403 becomes 03 04.
inline void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}

// Record signatures.
inline constexpr uint32_t kLocalSig = 0x04034B50;
// Written with put32, each signature starts with the bytes 50 4B, the letters PK.
inline constexpr uint32_t kCentralSig = 0x02014B50;
inline constexpr uint32_t kEndSig = 0x06054B50;
inline constexpr uint32_t kZip64EndSig = 0x06064B50;
inline constexpr uint32_t kZip64LocatorSig = 0x07064B50;

// Fixed record lengths.
inline constexpr std::size_t kLocalLen = 30;
// Counts the fixed part alone; the name, extra field and comment follow it.
inline constexpr std::size_t kCentralLen = 46;
inline constexpr std::size_t kEndLen = 22;
inline constexpr std::size_t kZip64EndLen = 56;
inline constexpr std::size_t kZip64LocatorLen = 20;

// General purpose flag bits.
inline constexpr uint16_t kFlagEncrypted = 0x0001;
inline constexpr uint16_t kFlagLzmaEos = 0x0002;
inline constexpr uint16_t kFlagDescriptor = 0x0008;
inline constexpr uint16_t kFlagStrongEncryption = 0x0040;
inline constexpr uint16_t kFlagUtf8 = 0x0800;

// Compression methods.
enum Method : uint16_t {
  // The enum is unscoped with a 16-bit base, so a method read by u16() compares with these without
  // a cast.
  kStored = 0,
  kDeflate = 8,
  kDeflate64 = 9,
  kBzip2 = 12,
  kLzma = 14,
  kZstdOld = 20,
  kZstd = 93,
  kXz = 95,
  kPpmd = 98,
  kAes = 99,
};

}  // namespace nimbet::pets::zip
