#include "ble/pairing.h"

namespace nimbet::ble {

std::shared_ptr<PairingStore> load_pairing_store(const std::filesystem::path& data_dir) {
  return std::make_shared<PairingStore>(data_dir);
}

}  // namespace nimbet::ble
