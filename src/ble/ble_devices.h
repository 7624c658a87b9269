// The saved phones: ble_devices.json in the application data folder. The list in memory is
// the truth; the file is a copy written whole after each change. Every operation runs while
// its caller holds the store's lock (SharedDeviceStore), which is held across the file write
// so writes never interleave.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_lock.h"
#include "core/clock.h"

namespace nimbet::ble {

inline constexpr std::string_view kDevicesFileName = "ble_devices.json";
inline constexpr std::string_view kDevicesLogTarget = "app_lib::ble_manager::ble_devices";

struct SavedDevice {
  std::string name;  // a display name
  std::string address;
  bool auto_connect = false;
  uint64_t last_connected = 0;  // Unix seconds
  bool operator==(const SavedDevice&) const = default;
};

struct DeviceStore {
  std::filesystem::path path;  // <data_dir>/ble_devices.json
  std::vector<SavedDevice> devices;
};

// The store and its lock, shared by the commands, the recorder and the connect command.
struct SharedDeviceStore {
  explicit SharedDeviceStore(DeviceStore s) : store(std::move(s)) {}
  AsyncLock lock;
  DeviceStore store;  // read and written only while `lock` is held
};

// "unknown" in any ASCII case after trimming Unicode white space.
bool is_unknown_name(std::string_view name);
// The name trimmed, or "Unknown" when nothing is left.
std::string device_display_name(std::string_view name);

// Reads the file as stored (not merged). A missing or unreadable file, or one that breaks any
// rule of the format, gives an empty list and is left as it is.
DeviceStore open_device_store(const std::filesystem::path& data_dir);
// The file text: pretty JSON, keys in field order, "[]" for none, no final line break.
std::string device_file_text(const std::vector<SavedDevice>& devices);
// The list as read from a file text; none when the text breaks a rule.
std::optional<std::vector<SavedDevice>> parse_device_file(std::string_view text);
// Writes the whole list atomically; a failure is logged as a warning and the list in memory
// stays as it is.
void save_device_store(const DeviceStore& store);

// Merges by address and by known name, newest first (stable).
std::vector<SavedDevice> list_saved_devices(std::vector<SavedDevice> devices);
// A phone that has just connected: upserts it with auto_connect on and `now_secs`, stores the
// merged list and writes the file.
void remember_device(DeviceStore& store, std::string_view name, const std::string& address, uint64_t now_secs);
// The wall clock in whole seconds, 0 before 1970.
uint64_t unix_seconds(const Clock& clock);

// The addresses of the devices with auto_connect, in list order (the reconnect targets).
std::vector<std::string> auto_connect_addresses(const std::vector<SavedDevice>& devices);

}  // namespace nimbet::ble
