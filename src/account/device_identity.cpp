// The device key and the device name.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "account/account.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "core/utf8.h"
#include "platform/host_name.h"

namespace nimbet::account {

DeviceKey load_or_create_device_key(const std::filesystem::path& data_dir) {
  const auto file = data_dir / kDeviceKeyFileName;
  DeviceKey key{};
  if (auto bytes = files::read_file(file); bytes && bytes->size() == key.size()) {
    std::memcpy(key.data(), bytes->data(), key.size());
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return key;
  }
  // A new identity: nothing about this machine may let anyone recompute it.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    // The secure source failing is not something the program can go on without.
    log::get(kLogTarget)->critical("no secure random bytes for the device key");
    std::abort();
  }
  std::string data(reinterpret_cast<const char*>(key.data()), key.size());
  Status saved = files::ensure_dir(data_dir);
  if (saved) saved = files::write_atomic(file, data, kPrivateFile);
  OPENSSL_cleanse(data.data(), data.size());
  if (!saved) {
    log::get(kLogTarget)->warn("device key not saved, the device identity lasts only this run: {}", saved.error());
  }
  return key;
}

PublicKey device_public_key(const DeviceKey& key) {
  PublicKey out{};
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size());
  std::size_t len = out.size();
  // Any 32 bytes are a valid X25519 key; a failure here is a broken crypto library.
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey, out.data(), &len) != 1 || len != out.size()) {
    log::get(kLogTarget)->critical("X25519 public key could not be derived");
    std::abort();
  }
  EVP_PKEY_free(pkey);
  return out;
}

std::string public_key_text(const PublicKey& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(key.size() * 2);
  for (uint8_t b : key) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::string host_device_name(const platform::HostName& host) {
  auto name = host.host_name();
  if (!name || !utf8::is_valid(*name)) return "Desktop";
  const auto trimmed = text::trim(*name);
  return trimmed.empty() ? std::string("Desktop") : std::string(trimmed);
}

std::string host_device_name() { return host_device_name(platform::LinuxHostName()); }

}  // namespace nimbet::account
