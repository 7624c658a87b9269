/*
 * Encrypts and authenticates byte payloads with OpenSSL and supplies the random bytes their nonces
 * come from. seal_payload draws a nonce and hands it to detail::seal_with_nonce, which builds
 * nonce, ciphertext and tag in one buffer; open_sealed cuts the same layout apart and returns
 * plaintext once the tag has verified. Both directions share the chunked update helper and make a
 * new cipher context per call, so g_seal_failure is the one thing that lasts between calls.
 */
#include "ble/ble_crypto.h"

#include <atomic>

#include <climits>
#include <cstdlib>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/log.h"

namespace nimbet::ble {

namespace {

// ChaCha20 counts 64-byte blocks in 32 bits and block 0 goes to the Poly1305 key, which leaves
// (2^32 - 1) * 64 = 2^38 - 64 bytes. Beyond that the keystream would repeat.
constexpr uint64_t kMaxPlaintext = (uint64_t{1} << 38) - 64;
constexpr std::size_t kStep = std::size_t{1} << 30;  // EVP lengths are ints

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Runs the cipher over `in` into `out` (same length) in int-sized steps.
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, std::span<const uint8_t> in, uint8_t* out) {
  std::size_t done = 0;
  // Empty input skips the loop and succeeds, so an empty plaintext seals to nonce and tag alone. A
  // 2.5 GiB input goes through as 1, 1 and 0.5 GiB.
  while (done < in.size()) {
    const int n = static_cast<int>(std::min(kStep, in.size() - done));
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, in.data() + done, n)
                           : EVP_DecryptUpdate(ctx, out + done, &written, in.data() + done, n);
    // A stream cipher gives back as many bytes as it takes; any other count would put the next
    // offset in the wrong place.
    if (ok != 1 || written != n) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

void fill_random(std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const int n = static_cast<int>(std::min(kStep, out.size() - done));
    if (RAND_bytes(out.data() + done, n) != 1) {
      const unsigned long code = ERR_get_error();
      char text[256] = "unknown error";
      // A code of 0 means OpenSSL queued no error, and the initial text stands.
      if (code) ERR_error_string_n(code, text, sizeof text);
      auto logger = log::get(kCryptoLogTarget);
      logger->critical("the system's random source failed ({}); stopping rather than use a predictable nonce",
                       text);
      // abort runs no destructors, so a buffered log line would be lost without this flush.
      logger->flush();
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

namespace detail {

std::optional<Bytes> seal_with_nonce(const DataKey& key, std::span<const uint8_t, kSealNonceBytes> nonce,
                                     std::span<const uint8_t> plaintext) {
  if (plaintext.size() > kMaxPlaintext) return std::nullopt;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
  // The nonce length belongs to the chosen cipher, so the cipher is set before it and the key and
  // nonce after it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kSealNonceBytes, nullptr) != 1) return std::nullopt;
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return std::nullopt;
  // For 100 bytes of plaintext this is 128: nonce at 0 to 11, ciphertext at 12 to 111, tag at 112
  // to 127.
  Bytes out(kSealNonceBytes + plaintext.size() + kSealTagBytes);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  if (!update(ctx.get(), true, plaintext, out.data() + kSealNonceBytes)) return std::nullopt;
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + kSealNonceBytes + plaintext.size(), &tail) != 1 || tail != 0) {
    return std::nullopt;
  }
  // The tag can be read only after the final call has closed the computation.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kSealTagBytes,
                          out.data() + kSealNonceBytes + plaintext.size()) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace detail

namespace {
std::atomic<bool> g_seal_failure{false};
}

void detail::set_seal_failure(bool failing) { g_seal_failure = failing; }

std::optional<Bytes> seal_payload(const DataKey& key, std::span<const uint8_t> plaintext) {
  // Checking the size here as well refuses an oversized input before any random bytes are drawn.
  if (plaintext.size() > kMaxPlaintext || g_seal_failure) return std::nullopt;
  std::array<uint8_t, kSealNonceBytes> nonce;
  fill_random(nonce);
  return detail::seal_with_nonce(key, nonce, plaintext);
}

std::optional<Bytes> open_sealed(const DataKey& key, std::span<const uint8_t> sealed) {
  if (sealed.size() < kSealOverhead) return std::nullopt;
  const auto nonce = sealed.first(kSealNonceBytes);
  // The length check above keeps this subtraction from wrapping; exactly 28 bytes give an empty
  // body.
  const auto body = sealed.subspan(kSealNonceBytes, sealed.size() - kSealOverhead);
  // EVP wants a writable tag buffer.
  std::array<uint8_t, kSealTagBytes> tag;
  std::copy(sealed.end() - kSealTagBytes, sealed.end(), tag.begin());
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kSealNonceBytes, nullptr) != 1) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kSealTagBytes, tag.data()) != 1) return std::nullopt;
  Bytes out(body.size());
  if (!update(ctx.get(), false, body, out.data())) {
    // These bytes were decrypted but not yet authenticated, so they are wiped before the buffer is
    // freed.
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  int tail = 0;
  // The tag is checked here, in constant time; on a mismatch the decrypted bytes are wiped.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + out.size(), &tail) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  return out;
}

std::optional<DataKey> ensure_data_key(const BleManager& ble) {
  return ble.pairing()->data_key();
}

}  // namespace nimbet::ble
