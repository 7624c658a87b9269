// The link cipher: envelope payloads sealed with ChaCha20-Poly1305 under the link's 32-byte
// data key. A sealed payload is the 12-byte nonce, the ciphertext (as long as the plaintext)
// and the 16-byte tag, with empty associated data: always 28 bytes longer than the input.
// Every seal draws a fresh nonce from the system's random source; when that source fails the
// program ends rather than send with a predictable nonce.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ble/ble_manager.h"
#include "ble/pairing.h"

namespace nimbet::ble {

inline constexpr std::size_t kSealNonceBytes = 12;
inline constexpr std::size_t kSealTagBytes = 16;
inline constexpr std::size_t kSealOverhead = kSealNonceBytes + kSealTagBytes;
inline constexpr std::string_view kCryptoLogTarget = "app_lib::ble_manager::ble_crypto";

// None only when the plaintext is beyond the cipher's limit (2^38 - 64 bytes).
std::optional<Bytes> seal_payload(const DataKey& key, std::span<const uint8_t> plaintext);
// None for fewer than 28 bytes or a tag that does not verify (no plaintext is released).
std::optional<Bytes> open_sealed(const DataKey& key, std::span<const uint8_t> sealed);

// The link's data key: the pairing store's key of the secret it holds now (PairingStore::data_key).
std::optional<DataKey> ensure_data_key(const BleManager& ble);

// Fills `out` from the system's cryptographic random source; logs and ends the program when
// the source fails.
void fill_random(std::span<uint8_t> out);

namespace detail {
// While set, seal_payload answers none (tests of what a failed seal does to a send).
void set_seal_failure(bool failing);
// Sealing with a given nonce, for known-answer checks only: a nonce must never repeat.
std::optional<Bytes> seal_with_nonce(const DataKey& key, std::span<const uint8_t, kSealNonceBytes> nonce,
                                     std::span<const uint8_t> plaintext);
}  // namespace detail

}  // namespace nimbet::ble
