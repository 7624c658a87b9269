/*
 * Keeps the pairing secret on disk and in memory, and derives the link's keys and MACs. The typed
 * code becomes the secret through derive_pairing_secret, and data_key() expands the held secret
 * into a second key on first use and caches it. Files change before memory, so a failed write or
 * removal leaves the held secret and key as they were. One mutex covers the secret together with
 * its derived key, another the pending code. File and Base64 errors go back to the caller as
 * CryptoError, while a failing OpenSSL primitive ends the process.
 */
#include "ble/pairing.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "ble/ble_crypto.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"

namespace nimbet::ble {

namespace fs = std::filesystem;

namespace {

// Overwrites the bytes before dropping them, since reset() alone would leave the key in memory.
// OPENSSL_cleanse is used because a plain memset of dying data may be optimised away.
void wipe(std::optional<std::array<uint8_t, 32>>& bytes) {
  if (bytes) OPENSSL_cleanse(bytes->data(), bytes->size());
  bytes.reset();
}

// The system's description of a failed file operation.
std::string io_text(const std::error_code& ec) { return ec.message(); }

// Removes `path`; a missing file counts as removed.
CryptoResult<void> remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(CryptoError::io(io_text(ec)));
  return {};
}

// files::* report "step path: reason"; the store's errors carry the system's reason only.
std::string reason_of(const std::string& files_error) {
  // Searches from the end so that a ": " inside the path does not cut the text early: "write /a/b:
  // Permission denied" gives "Permission denied".
  const auto colon = files_error.rfind(": ");
  return colon == std::string::npos ? files_error : files_error.substr(colon + 2);
}

// Creates the parent folder first, so the first save works on a fresh profile. `mode` is the usual
// octal permission value, such as 0600, whose bits fs::perms shares.
CryptoResult<void> write_file(const fs::path& path, std::string_view data, mode_t mode) {
  if (auto st = files::ensure_dir(path.parent_path()); !st) return std::unexpected(CryptoError::io(reason_of(st.error())));
  if (auto st = files::write_atomic(path, data, files::AtomicWrite{.mode = fs::perms(mode)}); !st) {
    return std::unexpected(CryptoError::io(reason_of(st.error())));
  }
  return {};
}

// True for an empty text too, so callers check the length themselves.
bool all_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // 32 digits and 4 dashes in groups of 8-4-4-4-12. The comparison below fails both for a
    // missing dash and for one in the wrong place.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !all_hex(s.substr(i, 1))) return false;
  }
  return true;
}

// One deleter for four OpenSSL types: unique_ptr calls the overload that matches its pointer.
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// OpenSSL's algorithm fetches only fail when the library is broken; a derivation that
// cannot run must not hand out a predictable key.
[[noreturn]] void primitive_failed(std::string_view what) {
  auto logger = log::get(kCryptoLogTarget);
  logger->critical("{} is not available from OpenSSL; stopping", what);
  // abort() runs no destructors or exit handlers, so a buffered line would be lost without this
  // flush.
  logger->flush();
  std::abort();
}

// Shared body of both HKDF forms; `mode` selects extract-and-expand or expand only. HKDF-SHA256
// yields at most 255 * 32 = 8160 bytes, and a longer request ends in primitive_failed.
Bytes hkdf(int mode, std::span<const uint8_t> salt, std::span<const uint8_t> key, std::span<const uint8_t> info,
           std::size_t length) {
  std::unique_ptr<EVP_KDF, MacFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) primitive_failed("HKDF");
  std::unique_ptr<EVP_KDF_CTX, MacFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) primitive_failed("HKDF");
  char digest[] = "SHA256";
  // Room for the longest list: mode, digest, key, salt, info and the end marker. The entries hold
  // pointers, so `mode`, `digest` and the caller's spans must stay alive until the derive call.
  OSSL_PARAM params[6];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // OSSL_PARAM takes non-const pointers for input as well; the derivation only reads through them.
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size());
  // An empty salt or info is left out: OpenSSL then uses the RFC's defaults (a zero salt of
  // hash length, no info).
  if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY && !salt.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  }
  if (!info.empty()) {
    params[n++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) primitive_failed("HKDF-SHA256");
  return out;
}

// Joins with no separator or length, so the result must match the other side's label and data byte
// for byte.
Bytes concat(std::string_view label, std::span<const uint8_t> data) {
  Bytes m(label.begin(), label.end());
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

template <std::size_t N>
std::array<uint8_t, N> to_array(const Bytes& b) {
  // Copies exactly N bytes without checking, so `b` must hold at least N; the callers request 32
  // and take 32.
  std::array<uint8_t, N> a{};
  std::copy_n(b.begin(), N, a.begin());
  return a;
}

}  // namespace

// ---- store ------------------------------------------------------------------------------

PairingStore::PairingStore(fs::path dir, std::string pairing_id, std::optional<Secret> secret)
    : dir_(std::move(dir)),
      secret_path_(dir_ / "pair_secret.bin"),
      owner_path_(dir_ / "pair_secret_owner.txt"),
      id_path_(dir_ / "pairing_id.txt"),
      pairing_id_(std::move(pairing_id)),
      secret_(std::move(secret)) {}

std::optional<Secret> PairingStore::pairing_secret() const {
  std::lock_guard lk(secret_mu_);
  return secret_;
}

// Takes a copy of the secret's state first and reads the owner file afterwards, so no lock is held
// during file access. A blank account counts as none, which matches no recorded owner.
bool PairingStore::has_usable_secret(const std::optional<std::string>& account_id) const {
  if (!pairing_secret()) return false;
  std::optional<std::string> account;
  if (account_id) {
    const auto t = text::trim(*account_id);
    if (!t.empty()) account = std::string(t);
  }
  const auto owner = read_secret_owner();
  if (!owner) return true;
  if (!account) return false;
  return *owner == *account;
}

std::optional<std::string> PairingStore::read_secret_owner() const {
  auto data = files::read_file(owner_path_);
  if (!data) return std::nullopt;
  const auto t = text::trim(*data);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Trims as read_secret_owner does, so what is written compares equal when read back.
CryptoResult<void> PairingStore::write_secret_owner(const std::optional<std::string>& owner) const {
  const std::string_view t = owner ? text::trim(*owner) : std::string_view();
  if (t.empty()) return remove_file(owner_path_);
  return write_file(owner_path_, t, 0644);
}

CryptoResult<void> PairingStore::save_pairing_secret(const Secret& secret) {
  const std::string_view bytes(reinterpret_cast<const char*>(secret.data()), secret.size());
  // The file goes first: if the write fails, the old secret and its data key stay in use and a
  // pending code survives.
  if (auto r = write_file(secret_path_, bytes, 0600); !r) return r;
  {
    std::lock_guard lk(secret_mu_);
    secret_ = secret;
    // The cached key belongs to the previous secret. Dropping it under the same lock means
    // data_key() cannot pair the new secret with the old key.
    wipe(data_key_);
  }
  // Called after secret_mu_ is released, because it takes code_mu_ and the two are never held
  // together.
  cancel_pending_pairing();
  return {};
}

// The secret goes before its owner. In the other order, a failure halfway would leave a secret
// without an owner, which has_usable_secret accepts for any account.
CryptoResult<void> PairingStore::clear_secret_files() const {
  if (auto r = remove_file(secret_path_); !r) return r;
  return remove_file(owner_path_);
}

CryptoResult<void> PairingStore::clear_pairing_secret() {
  if (auto r = clear_secret_files(); !r) return r;
  {
    std::lock_guard lk(secret_mu_);
    wipe(secret_);
    wipe(data_key_);
  }
  // Notifies after the lock is released and the secret is gone, so a watcher that wakes and reads
  // the store finds it cleared.
  cleared_.notify();
  return {};
}

std::optional<DataKey> PairingStore::data_key() {
  std::optional<DataKey> key;
  bool derived = false;
  {
    std::lock_guard lk(secret_mu_);
    // Derives at most once per held secret: later calls find the cached key until a save, a clear
    // or forget_data_key drops it.
    if (!data_key_ && secret_) {
      data_key_ = derive_data_key(*secret_);
      derived = true;
    }
    key = data_key_;
  }
  // Logging waits until the lock is released; `derived` and `key` carry the outcome out of the
  // locked block.
  auto logger = log::get(kCryptoLogTarget);
  if (derived) logger->info("[NT_TRACE][crypto] data key derived - data channel encrypted");
  if (!key) logger->warn("[NT_TRACE][crypto] no pairing secret - data frames sent UNENCRYPTED");
  return key;
}

// Leaves the secret in place, so the next data_key() call derives the same key again and logs it.
void PairingStore::forget_data_key() {
  std::lock_guard lk(secret_mu_);
  wipe(data_key_);
}

void PairingStore::set_pending_code(std::string code) {
  std::lock_guard lk(code_mu_);
  pending_code_ = std::move(code);
}

void PairingStore::cancel_pending_pairing() {
  std::lock_guard lk(code_mu_);
  pending_code_.reset();
}

std::optional<std::string> PairingStore::pending_code() const {
  std::lock_guard lk(code_mu_);
  return pending_code_;
}

// The length picks the form: 32 simple, 36 hyphenated, 38 braced, and 9 + 36 = 45 with the URN
// prefix.
bool is_uuid_text(std::string_view s) {
  if (s.size() == 32) return all_hex(s);
  if (s.size() == 36) return hyphenated(s);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated(s.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (s.size() == kUrn.size() + 36 && s.starts_with(kUrn)) return hyphenated(s.substr(kUrn.size()));
  return false;
}

std::string new_uuid_v4() {
  std::array<uint8_t, 16> b;
  fill_random(b);
  // Sets the high four bits to version 4 and keeps the random low four: 0xa7 becomes 0x47.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  // Sets the top two bits to 10, the standard variant, so this digit prints as 8, 9, a or b: 0xff
  // becomes 0xbf.
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes fall before bytes 4, 6, 8 and 10, two digits per byte, which gives the 8-4-4-4-12
    // layout.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

std::shared_ptr<PairingStore> load_pairing_store(const fs::path& data_dir) {
  const fs::path secret_path = data_dir / "pair_secret.bin";
  const fs::path id_path = data_dir / "pairing_id.txt";

  std::optional<Secret> secret;
  // The exact length check also guards the memcpy, which copies 32 bytes whatever the file holds.
  if (auto data = files::read_file(secret_path); data && data->size() == 32) {
    Secret s;
    std::memcpy(s.data(), data->data(), s.size());
    secret = s;
    // Wipes the file buffer, which would otherwise be freed with the secret still in it.
    OPENSSL_cleanse(data->data(), data->size());
  }

  std::string id;
  if (auto data = files::read_file(id_path)) {
    // is_uuid_text accepts lower-case digits only, so an id stored in capitals is lowered here
    // instead of being replaced.
    const std::string candidate = text::ascii_lower(text::trim(*data));
    if (is_uuid_text(candidate)) id = candidate;
  }
  // Still empty when the file was missing, unreadable or not a UUID. The new id is written at once
  // so that the next start finds it.
  if (id.empty()) {
    id = new_uuid_v4();
    std::error_code ec;
    fs::create_directories(id_path.parent_path(), ec);  // a failure shows in the write
    if (auto st = files::write_atomic(id_path, id); !st) {
      log::get(kPairingLogTarget)->warn("failed to persist BLE pairing id: {}", st.error());
    }
  }
  return std::make_shared<PairingStore>(data_dir, std::move(id), secret);
}

// ---- derivations ------------------------------------------------------------------------

std::array<uint8_t, 32> hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) primitive_failed("HMAC");
  std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) primitive_failed("HMAC");
  char digest[] = "SHA256";
  // A length of 0 tells OpenSSL to measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  // OpenSSL refuses a null key pointer even for an empty key.
  static const uint8_t kEmpty = 0;
  std::array<uint8_t, 32> out{};
  std::size_t len = 0;
  // For an empty key the pointer is only a placeholder: the size passed is still 0, so kEmpty is
  // never part of the key. A result that is not exactly 32 bytes counts as a failure as well.
  if (EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    primitive_failed("HMAC-SHA256");
  }
  return out;
}

Bytes hkdf_sha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm, std::span<const uint8_t> info,
                  std::size_t length) {
  return hkdf(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, salt, ikm, info, length);
}

Bytes hkdf_expand_sha256(std::span<const uint8_t> prk, std::span<const uint8_t> info, std::size_t length) {
  return hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, {}, prk, info, length);
}

// Uses the full extract-and-expand because the code is short and far from uniform; the extract
// step condenses it into a pseudorandom key first.
Secret derive_pairing_secret(std::span<const uint8_t> code) {
  return to_array<32>(hkdf_sha256(as_bytes(kDerivationSalt), code, as_bytes(kPairInfoLabel), 32));
}

// The secret is already 32 bytes of HKDF output, so it serves directly as the pseudorandom key and
// the extract step is skipped.
Secret derive_data_key(const Secret& secret) {
  return to_array<32>(hkdf_expand_sha256(secret, as_bytes(kDataKeyLabel), 32));
}

// The label ties the MAC to one direction: the same key and data give a different result under the
// other label.
Bytes direction_mac(std::span<const uint8_t> key, std::string_view label, std::span<const uint8_t> data) {
  const auto mac = hmac_sha256(key, concat(label, data));
  return Bytes(mac.begin(), mac.end());
}

// ---- Base64 ----------------------------------------------------------------------------

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: the ranges start at 0, 26 and 52. The -1 marks anything else, '='
// included, which base64_decode handles first.
int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::unexpected<CryptoError> b64_error(std::string text) { return std::unexpected(CryptoError::base64(std::move(text))); }
}  // namespace

std::string base64_encode(std::span<const uint8_t> data) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Packs three bytes into 24 bits and takes them out six at a time, highest first.
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    // One byte left over fills two symbols, the second ending in four zero bits: 0x41 gives
    // "QQ==".
    const uint32_t v = uint32_t{data[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Two bytes left over fill three symbols, the last ending in two zero bits: 0x41 0x42 gives
    // "QUI=".
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

CryptoResult<Bytes> base64_decode(std::string_view text) {
  const std::size_t n = text.size();
  // 1. Every byte is a symbol or '='; '=' only as a run at the end.
  std::size_t data_len = n;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      // data_len keeps the position of the first '=', and stays n while none has been seen.
      if (data_len == n) data_len = i;
      continue;
    }
    if (symbol_value(c) < 0) return b64_error(fmt::format("Invalid symbol {}, offset {}.", c, i));
    // A symbol after padding is reported as a misplaced '=' at the first pad: "QQ=A" names offset
    // 2, not 3.
    if (data_len != n) return b64_error(fmt::format("Invalid symbol {}, offset {}.", int{'='}, data_len));
  }
  // 2. Whole quanta with at most two pad symbols.
  if (n % 4 == 1) return b64_error(fmt::format("Invalid input length: {}", n));
  if (n % 4 != 0) return b64_error("Invalid padding");
  // Rejects "A===" and "====". With n a multiple of 4 and at most two pads, the remainder below
  // can only be 0, 2 or 3.
  if (n - data_len > 2) return b64_error(fmt::format("Invalid symbol {}, offset {}.", int{'='}, data_len));
  // 3. The bits below the last byte are zero.
  const std::size_t rem = data_len % 4;
  if (rem == 2 || rem == 3) {
    const unsigned char last = static_cast<unsigned char>(text[data_len - 1]);
    // Two symbols carry 12 bits for one byte, leaving 4 spare; three carry 18 for two bytes,
    // leaving 2. "QQ==" passes since Q is 16, but "QR==" fails since 17 & 0x0f is 1. Each byte
    // sequence thus has one accepted spelling.
    const int mask = rem == 2 ? 0x0f : 0x03;
    if (symbol_value(last) & mask) {
      return b64_error(fmt::format("Invalid last symbol {}, offset {}.", int{last}, data_len - 1));
    }
  }
  Bytes out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // Old bits shift out of the top harmlessly, as fewer than 8 unread bits remain after each
    // step. For "QQ==" acc reaches 16 * 64 + 16 = 1040 with 12 bits, and 1040 >> 4 is 0x41.
    acc = (acc << 6) | static_cast<uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace nimbet::ble
