// The pairing store and the key derivations built on the pairing secret.
//
// The desktop and the phone derive one 32-byte pairing secret from the six-digit code the
// phone shows. The store keeps it (pair_secret.bin, 32 raw bytes, readable by the user
// only), the account that owns it (pair_secret_owner.txt) and this desktop's pairing id
// (pairing_id.txt), all in the application data folder, plus a code typed while no
// handshake waited for one. Locks are held only for a copy or an assignment, never across a
// file operation, and never two at once.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ble/crypto_error.h"
#include "core/change_notifier.h"

namespace nimbet::ble {

using Secret = std::array<uint8_t, 32>;
// The key that seals envelope payloads, derived from the pairing secret.
using DataKey = std::array<uint8_t, 32>;
using Bytes = std::vector<uint8_t>;
template <class T>
using CryptoResult = std::expected<T, CryptoError>;

// The labels mixed into the derivations: plain ASCII, no terminator. The phone app holds the
// same texts; both sides must agree byte for byte.
inline constexpr std::string_view kDerivationSalt = "nimbet-link-salt-v2-0001";  // 24 bytes
inline constexpr std::string_view kPairInfoLabel = "nimbet-pair-info-v2";        // 19 bytes
inline constexpr std::string_view kDataKeyLabel = "nimbet-link-data-v2";         // 19 bytes
inline constexpr std::string_view kLabelDesktopToPhone = "nimbet-d2p-v2";        // 13 bytes
inline constexpr std::string_view kLabelPhoneToDesktop = "nimbet-p2d-v2";        // 13 bytes

inline constexpr std::string_view kPairingLogTarget = "app_lib::pairing";

class PairingStore {
 public:
  PairingStore(std::filesystem::path dir, std::string pairing_id, std::optional<Secret> secret);

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& secret_path() const { return secret_path_; }
  const std::filesystem::path& owner_path() const { return owner_path_; }
  const std::filesystem::path& id_path() const { return id_path_; }
  // Fixed for the life of the process.
  const std::string& pairing_id() const { return pairing_id_; }

  std::optional<Secret> pairing_secret() const;
  // Whether the loaded secret may be used while `account_id` is signed in: no secret, no;
  // no recorded owner, yes; else only the owner's account (both trimmed, compared exactly).
  bool has_usable_secret(const std::optional<std::string>& account_id) const;
  // The owner file's text trimmed; none when missing, unreadable or blank.
  std::optional<std::string> read_secret_owner() const;
  // Writes the trimmed owner (creating the folder); none or blank removes the file.
  CryptoResult<void> write_secret_owner(const std::optional<std::string>& owner) const;
  // Writes pair_secret.bin (mode 0600, atomically), then holds the secret (and drops the
  // data key of the one before), then drops a pending code.
  CryptoResult<void> save_pairing_secret(const Secret& secret);
  // Removes pair_secret.bin, then pair_secret_owner.txt (missing counts as removed); stops at
  // the first other failure.
  CryptoResult<void> clear_secret_files() const;
  // clear_secret_files, then forgets the secret and its data key and wakes the cleared()
  // watchers; on failure both stay.
  CryptoResult<void> clear_pairing_secret();
  // Bumped by every successful clear_pairing_secret (a link that verified the secret watches
  // it, whoever cleared it).
  ChangeNotifier& cleared() { return cleared_; }

  // The data key of the secret held now: the cached one, else derived from the secret and
  // cached ("[NT_TRACE][crypto] data key derived - data channel encrypted", info). Without a
  // secret: none, and the warning "[NT_TRACE][crypto] no pairing secret - data frames sent
  // UNENCRYPTED" on every call. The key lives under the secret's lock, so a secret saved or
  // cleared never leaves the key of the one before in use.
  std::optional<DataKey> data_key();
  // Drops the cached key (a new link derives its own).
  void forget_data_key();

  void set_pending_code(std::string code);
  void cancel_pending_pairing();
  std::optional<std::string> pending_code() const;

 private:
  std::filesystem::path dir_, secret_path_, owner_path_, id_path_;
  std::string pairing_id_;
  mutable std::mutex secret_mu_;
  std::optional<Secret> secret_;
  std::optional<DataKey> data_key_;  // derived from secret_, under secret_mu_
  mutable std::mutex code_mu_;
  std::optional<std::string> pending_code_;
  ChangeNotifier cleared_;
};

// Builds the store at start-up; never fails. A secret file of any length but 32 bytes, or
// one that cannot be read, means no secret (the file is left alone). A pairing id file that
// is missing or not a UUID is replaced by a new version 4 id; when that cannot be written the
// warning "failed to persist BLE pairing id: {}" goes out and the new id serves this run.
std::shared_ptr<PairingStore> load_pairing_store(const std::filesystem::path& data_dir);

// A UUID in hyphenated, simple (32 digits), braced or URN form; lower-case hex only (the
// caller lower-cases).
bool is_uuid_text(std::string_view text);
// A random version 4 UUID, hyphenated, lower-case.
std::string new_uuid_v4();

// ---- derivations ----------------------------------------------------------------------
// HMAC-SHA256(HMAC-SHA256(salt, code), pair info label || 0x01): HKDF-SHA256 with output 32.
Secret derive_pairing_secret(std::span<const uint8_t> code);
// HMAC-SHA256(secret, data-key label || 0x01): HKDF-Expand with output 32.
Secret derive_data_key(const Secret& secret);
// HMAC-SHA256(key, label || data), no separators.
Bytes direction_mac(std::span<const uint8_t> key, std::string_view label, std::span<const uint8_t> data);

// The primitives under them (OpenSSL).
std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data);
// RFC 5869 extract-and-expand.
Bytes hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<const uint8_t> info,
                  std::size_t length);
// RFC 5869 expand only, `prk` used as the pseudorandom key.
Bytes hkdf_expand_sha256(std::span<const uint8_t> prk, std::span<const uint8_t> info, std::size_t length);

// ---- Base64 (standard alphabet, padded) -------------------------------------------------
std::string base64_encode(std::span<const uint8_t> data);
// Canonical input only: padding present and right, no white space, zero trailing bits.
// Errors are Base64 errors: "Invalid symbol {}, offset {}.", "Invalid input length: {}",
// "Invalid last symbol {}, offset {}." or "Invalid padding".
CryptoResult<Bytes> base64_decode(std::string_view text);

// Byte views of texts.
inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace nimbet::ble
