/*
 * Implements the two zip encryption schemes: the traditional stream cipher, whose three keys
 * evolve with each plaintext byte, and WinZip AES, built on OpenSSL. For AES, derive() turns
 * password and salt into a cipher key, a MAC key and a verifier; apply() then XORs data with a
 * counter key stream, and mac() authenticates the ciphertext. Both ciphers carry state from byte
 * to byte, so data must pass through in order.
 */
#include "pets/zip/zip_crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace nimbet::pets::zip {

namespace {

uint32_t crc_step(uint32_t crc, uint8_t b) {
  // One byte of the zip CRC-32 register, as the key schedule uses it (no pre- or post-inversion).
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
      t[i] = c;
    }
    return t;
  }();
  return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}

std::string openssl_error(std::string_view what) {
  // Takes the oldest entry off OpenSSL's error queue; with an empty queue the text is what alone.
  const unsigned long e = ERR_get_error();
  std::string out(what);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  return out;
}

}  // namespace

ZipCryptoKeys::ZipCryptoKeys(std::string_view password) {
  for (char c : password) update(static_cast<uint8_t>(c));
}

void ZipCryptoKeys::update(uint8_t plain) {
  // The order matters: k1_ uses the new k0_, and k2_ the top byte of the new k1_.
  k0_ = crc_step(k0_, plain);
  k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1;
  k2_ = crc_step(k2_, static_cast<uint8_t>(k1_ >> 24));
}

uint8_t ZipCryptoKeys::stream_byte() const {
  // t is below 65536, so the product fits in 32 bits. For k2_ = 0x1234, t is 0x1236 and the result
  // 0xB5.
  const uint32_t t = (k2_ | 2) & 0xFFFF;
  return static_cast<uint8_t>((t * (t ^ 1)) >> 8);
}

uint8_t ZipCryptoKeys::encrypt(uint8_t plain) {
  const uint8_t c = plain ^ stream_byte();
  update(plain);
  return c;
}

uint8_t ZipCryptoKeys::decrypt(uint8_t cipher) {
  // The key stream byte comes from the keys before this byte, and the recovered plaintext then
  // advances them, just as in encrypt(); feeding the ciphertext would garble all that follows.
  const uint8_t p = cipher ^ stream_byte();
  update(p);
  return p;
}

void ZipCryptoKeys::decrypt(std::span<uint8_t> data) {
  for (auto& b : data) b = decrypt(b);
}

std::size_t aes_key_len(uint8_t strength) {
  switch (strength) {
    case 1: return 16;
    case 2: return 24;
    case 3: return 32;
    default: return 0;
  }
}

struct WinZipAes::Cipher {
  EVP_CIPHER_CTX* ctx = nullptr;
  ~Cipher() { EVP_CIPHER_CTX_free(ctx); }
};

WinZipAes::~WinZipAes() = default;

Result<std::unique_ptr<WinZipAes>> WinZipAes::derive(std::string_view password, std::span<const uint8_t> salt,
                                                     uint8_t strength) {
  const std::size_t key_len = aes_key_len(strength);
  if (key_len == 0) return fail("unknown AES strength " + std::to_string(strength));
  // Layout for strength 3: bytes 0-31 are the cipher key, 32-63 the MAC key, 64-65 the verifier. A
  // wrong password is not noticed here; it merely yields another verifier.
  std::vector<uint8_t> material(2 * key_len + kAesVerifierLen);
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                             static_cast<int>(salt.size()), 1000, static_cast<int>(material.size()),
                             material.data()) != 1) {
    return fail(openssl_error("PBKDF2 failed"));
  }
  std::unique_ptr<WinZipAes> aes(new WinZipAes());
  aes->cipher_ = std::make_unique<Cipher>();
  aes->cipher_->ctx = EVP_CIPHER_CTX_new();
  // ECB serves only to encrypt single counter blocks. OpenSSL's own CTR mode counts big-endian,
  // while this format needs a little-endian counter.
  const EVP_CIPHER* type = key_len == 16 ? EVP_aes_128_ecb() : key_len == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
  if (!aes->cipher_->ctx || EVP_EncryptInit_ex(aes->cipher_->ctx, type, nullptr, material.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(aes->cipher_->ctx, 0) != 1) {
    return fail(openssl_error("AES set-up failed"));
  }
  aes->mac_key_.assign(material.begin() + static_cast<std::ptrdiff_t>(key_len),
                       material.begin() + static_cast<std::ptrdiff_t>(2 * key_len));
  aes->verifier_ = {material[2 * key_len], material[2 * key_len + 1]};
  return aes;
}

// Keeps the first kAesMacLen bytes of the HMAC-SHA1. When decrypting, call it before apply()
// overwrites the ciphertext.
Result<std::array<uint8_t, kAesMacLen>> WinZipAes::mac(std::span<const uint8_t> ciphertext) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha1(), mac_key_.data(), static_cast<int>(mac_key_.size()), ciphertext.data(), ciphertext.size(),
            digest, &len) ||
      len < kAesMacLen) {
    return fail(openssl_error("HMAC failed"));
  }
  std::array<uint8_t, kAesMacLen> out{};
  std::copy(digest, digest + kAesMacLen, out.begin());
  return out;
}

Status WinZipAes::apply(std::span<uint8_t> data) {
  for (auto& b : data) {
    // The unused rest of a block is kept between calls, so the data may be split at any point.
    if (used_ == stream_.size()) {
      // The counter block is a 128-bit little-endian number starting at 1.
      for (auto& c : counter_) {
        // Carries into the next byte only on a wrap to 0: after FF 00 comes 00 01.
        if (++c != 0) break;
      }
      int out_len = 0;
      if (EVP_EncryptUpdate(cipher_->ctx, stream_.data(), &out_len, counter_.data(),
                            static_cast<int>(counter_.size())) != 1 ||
          out_len != static_cast<int>(stream_.size())) {
        return fail(openssl_error("AES failed"));
      }
      used_ = 0;
    }
    b ^= stream_[used_++];
  }
  return {};
}

}  // namespace nimbet::pets::zip
