// The two encryptions zip entries use: the traditional PKWARE stream cipher and WinZip AES
// (AES-CTR with a little-endian counter, keys from PBKDF2-HMAC-SHA1, an HMAC-SHA1 code).
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace nimbet::pets::zip {

// Traditional PKWARE encryption: three keys updated with every plaintext byte.
class ZipCryptoKeys {
 public:
  explicit ZipCryptoKeys(std::string_view password);
  uint8_t encrypt(uint8_t plain);
  uint8_t decrypt(uint8_t cipher);
  void decrypt(std::span<uint8_t> data);

 private:
  uint8_t stream_byte() const;
  void update(uint8_t plain);
  uint32_t k0_ = 0x12345678, k1_ = 0x23456789, k2_ = 0x34567890;
};

inline constexpr std::size_t kZipCryptoHeaderLen = 12;
inline constexpr std::size_t kAesMacLen = 10;
inline constexpr std::size_t kAesVerifierLen = 2;

// Key length in bytes for WinZip AES strength 1, 2, 3 (AES-128, -192, -256); 0 for others.
std::size_t aes_key_len(uint8_t strength);
inline std::size_t aes_salt_len(uint8_t strength) { return aes_key_len(strength) / 2; }

// One AES entry's keys: the cipher, the code over the ciphertext, the password verifier.
class WinZipAes {
 public:
  // Derives the keys; fails only when OpenSSL does.
  static Result<std::unique_ptr<WinZipAes>> derive(std::string_view password, std::span<const uint8_t> salt,
                                                   uint8_t strength);
  ~WinZipAes();
  WinZipAes(const WinZipAes&) = delete;
  WinZipAes& operator=(const WinZipAes&) = delete;

  std::array<uint8_t, kAesVerifierLen> verifier() const { return verifier_; }
  // The first 10 bytes of HMAC-SHA1 over the ciphertext.
  Result<std::array<uint8_t, kAesMacLen>> mac(std::span<const uint8_t> ciphertext) const;
  // Decrypts the next bytes of the entry in place (the counter runs across calls).
  Status apply(std::span<uint8_t> data);

 private:
  WinZipAes() = default;
  struct Cipher;
  std::unique_ptr<Cipher> cipher_;
  std::vector<uint8_t> mac_key_;
  std::array<uint8_t, kAesVerifierLen> verifier_{};
  std::array<uint8_t, 16> counter_{};
  std::array<uint8_t, 16> stream_{};
  std::size_t used_ = 16;  // bytes of stream_ consumed
};

}  // namespace nimbet::pets::zip
