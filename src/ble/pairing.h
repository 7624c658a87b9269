// The pairing store: the shared secret with the phone, the account that owns it and the
// pairing id (pair_secret.bin, pair_secret_owner.txt, pairing_id.txt in the application data
// folder).
//
// Pairing is not built yet: the store holds no secret and no owner.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace nimbet::ble {

class PairingStore {
 public:
  explicit PairingStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }
  bool has_secret() const { return false; }

 private:
  std::filesystem::path dir_;
};

std::shared_ptr<PairingStore> load_pairing_store(const std::filesystem::path& data_dir);

}  // namespace nimbet::ble
