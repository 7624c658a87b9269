#include "ble/ble_devices.h"

namespace nimbet::ble {

void DeviceStore::remember_device(const std::string& name, const std::string& address, int64_t now_secs) {
  for (auto& d : devices_) {
    if (d.address == address) {
      d.name = name;
      d.auto_connect = true;
      d.last_connected = now_secs;
      return;
    }
  }
  devices_.push_back(SavedDevice{name, address, true, now_secs});
}

std::vector<std::string> DeviceStore::auto_connect_addresses() const {
  std::vector<std::string> out;
  for (const auto& d : devices_) {
    if (d.auto_connect) out.push_back(d.address);
  }
  return out;
}

std::shared_ptr<SharedDeviceStore> open_device_store(const std::filesystem::path& data_dir) {
  return std::make_shared<SharedDeviceStore>(DeviceStore(data_dir / "ble_devices.json"));
}

}  // namespace nimbet::ble
