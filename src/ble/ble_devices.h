// The saved phones (ble_devices.json in the application data folder) and which of them the
// automatic reconnection tries.
//
// The phone link is not built yet: the store starts with no saved devices and keeps what it
// is told in memory; reading and writing ble_devices.json comes with the phone link.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbet::ble {

struct SavedDevice {
  std::string name;
  std::string address;
  bool auto_connect = false;
  int64_t last_connected = 0;  // Unix seconds; 0 when never
  bool operator==(const SavedDevice&) const = default;
};

class DeviceStore {
 public:
  explicit DeviceStore(std::filesystem::path file, std::vector<SavedDevice> devices = {})
      : file_(std::move(file)), devices_(std::move(devices)) {}
  const std::filesystem::path& file() const { return file_; }

  // Records a connected phone: the entry of that address is updated (else one is added)
  // with auto_connect true and last_connected `now_secs`.
  void remember_device(const std::string& name, const std::string& address, int64_t now_secs);
  // In store order.
  const std::vector<SavedDevice>& devices() const { return devices_; }
  // The addresses of the devices with auto_connect, in store order.
  std::vector<std::string> auto_connect_addresses() const;

 private:
  std::filesystem::path file_;
  std::vector<SavedDevice> devices_;
};

// Guarded by its lock, as the shared object is: the saved-device recorder holds it across
// remember_device and the collection of the addresses.
struct SharedDeviceStore {
  explicit SharedDeviceStore(DeviceStore s) : store(std::move(s)) {}
  std::mutex mu;
  DeviceStore store;
};

// <data_dir>/ble_devices.json; no saved devices yet.
std::shared_ptr<SharedDeviceStore> open_device_store(const std::filesystem::path& data_dir);

}  // namespace nimbet::ble
