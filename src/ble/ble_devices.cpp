/*
 * Keeps the list of saved phones and its JSON file in step. open_device_store loads the file
 * through parse_device_file, and save_device_store writes the list back through device_file_text.
 * remember_device applies a new connection to the list, then runs it through list_saved_devices,
 * which merges duplicates and sorts, and saves the result. No function here takes the store's
 * lock, so a caller that shares the store must already hold it.
 */
#include "ble/ble_devices.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json_reader.h"
#include "core/json_write.h"
#include "core/log.h"
#include "core/text.h"
#include "core/utf8.h"

namespace nimbet::ble {

bool is_unknown_name(std::string_view name) { return text::ascii_lower(text::trim(name)) == "unknown"; }

std::string device_display_name(std::string_view name) {
  const auto trimmed = text::trim(name);
  return trimmed.empty() ? std::string("Unknown") : std::string(trimmed);
}

std::string device_file_text(const std::vector<SavedDevice>& devices) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& d : devices) {
    nlohmann::ordered_json o;
    o["name"] = d.name;
    o["address"] = d.address;
    o["auto_connect"] = d.auto_connect;
    o["last_connected"] = d.last_connected;
    list.push_back(std::move(o));
  }
  return json::pretty(list);
}

std::optional<std::vector<SavedDevice>> parse_device_file(std::string_view text) {
  if (!utf8::is_valid(text)) return std::nullopt;
  // Static, so the specs are built once, on the first call; each uses the one before it, which
  // fixes their order.
  static const json::RecordSpec kDevice{"SavedDevice",
                                        {json::str("name", true), json::str("address", true),
                                         json::boolean("auto_connect", true),
                                         json::integer("last_connected", json::IntType::U64, true)},
                                        /*allow_array_form=*/false};
  static const json::FieldSpec kElement = json::record("", kDevice, true);
  static const json::FieldSpec kList = json::array("", kElement, true);
  auto read = json::read_value(text, kList);
  if (!read || !read->is_array()) return std::nullopt;
  std::vector<SavedDevice> out;
  for (const auto& o : *read) {
    // at and get throw on a missing key or a wrong type, so this relies on the spec having checked
    // each record.
    out.push_back(SavedDevice{o.at("name").get<std::string>(), o.at("address").get<std::string>(),
                              o.at("auto_connect").get<bool>(), o.at("last_connected").get<uint64_t>()});
  }
  return out;
}

DeviceStore open_device_store(const std::filesystem::path& data_dir) {
  // The path is set before the read, so a store that starts empty can still be saved. A rejected
  // file stays on disk until the next save replaces it whole.
  DeviceStore store{data_dir / kDevicesFileName, {}};
  auto text = files::read_file(store.path);
  if (!text) return store;
  if (auto devices = parse_device_file(*text)) store.devices = std::move(*devices);
  return store;
}

void save_device_store(const DeviceStore& store) {
  std::error_code ec;
  std::filesystem::create_directories(store.path.parent_path(), ec);  // a failure shows in the write
  if (auto written = files::write_atomic(store.path, device_file_text(store.devices)); !written) {
    log::get(kDevicesLogTarget)->warn("saving {} failed: {}", store.path.string(), written.error());
  }
}

// Walks the list once, folding each device into an earlier entry with the same address or else the
// same known name. "Phone" at A, last seen at 100, and "Phone" at B, last seen at 200, become one
// "Phone" at B with 200, with auto_connect on if either had it.
std::vector<SavedDevice> list_saved_devices(std::vector<SavedDevice> devices) {
  const bool has_named = std::any_of(devices.begin(), devices.end(),
                                     [](const SavedDevice& d) { return !is_unknown_name(d.name); });
  std::vector<SavedDevice> out;
  for (auto& d : devices) {
    std::string name = device_display_name(d.name);
    const bool unknown = is_unknown_name(name);
    // Nameless entries count only while no device has a name; beside a named one they are dropped,
    // whatever their flags.
    if (has_named && unknown) continue;
    auto same_address =
        std::find_if(out.begin(), out.end(), [&](const SavedDevice& o) { return o.address == d.address; });
    if (same_address != out.end()) {
      // The earlier entry keeps its name here; only the flag and the time are merged.
      same_address->auto_connect = same_address->auto_connect || d.auto_connect;
      same_address->last_connected = std::max(same_address->last_connected, d.last_connected);
      continue;
    }
    // Two nameless phones at different addresses may be different phones, so "Unknown" never
    // merges by name.
    if (!unknown) {
      auto same_name = std::find_if(out.begin(), out.end(), [&](const SavedDevice& o) { return o.name == name; });
      if (same_name != out.end()) {
        // On equal times the later entry in the list supplies the address.
        if (d.last_connected >= same_name->last_connected) {
          same_name->address = d.address;
          same_name->last_connected = d.last_connected;
        }
        same_name->auto_connect = same_name->auto_connect || d.auto_connect;
        continue;
      }
    }
    out.push_back(SavedDevice{std::move(name), std::move(d.address), d.auto_connect, d.last_connected});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SavedDevice& a, const SavedDevice& b) { return a.last_connected > b.last_connected; });
  return out;
}

void remember_device(DeviceStore& store, std::string_view name, const std::string& address, uint64_t now_secs) {
  auto& list = store.devices;
  const std::string display = device_display_name(name);
  const bool unknown = is_unknown_name(display);
  auto refresh = [&](SavedDevice& d) {
    d.auto_connect = true;
    d.last_connected = now_secs;
  };
  auto same_address = std::find_if(list.begin(), list.end(), [&](const SavedDevice& d) { return d.address == address; });
  if (same_address != list.end()) {
    // A known name is not overwritten by "Unknown", but a new known name replaces any old one.
    if (!unknown || is_unknown_name(same_address->name)) same_address->name = display;
    refresh(*same_address);
  } else if (unknown) {
    // A nameless phone at a new address is taken for the one named device, if there is exactly
    // one: "Phone" at A becomes "Phone" at B. With several the match is unclear, so it is
    // appended, and the merge below drops it again. The pointers stay valid because nothing is
    // added to the list before their use.
    std::vector<SavedDevice*> named;
    for (auto& d : list) {
      if (!is_unknown_name(d.name)) named.push_back(&d);
    }
    if (named.size() == 1) {
      named.front()->address = address;
      refresh(*named.front());
    } else {
      list.push_back(SavedDevice{display, address, true, now_secs});
    }
  } else {
    auto same_name = std::find_if(list.begin(), list.end(), [&](const SavedDevice& d) { return d.name == display; });
    if (same_name != list.end()) {
      same_name->address = address;
      refresh(*same_name);
    } else {
      list.push_back(SavedDevice{display, address, true, now_secs});
    }
    std::erase_if(list, [](const SavedDevice& d) { return is_unknown_name(d.name); });
  }
  list = list_saved_devices(std::move(list));
  save_device_store(store);
}

uint64_t unix_seconds(const Clock& clock) {
  const int64_t ms = clock.wall_ms();
  // Division drops the fraction: 1999 ms gives 1. Without the check, -1000 ms would turn into 2^64
  // - 1.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms / 1000);
}

std::vector<std::string> auto_connect_addresses(const std::vector<SavedDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) {
    if (d.auto_connect) out.push_back(d.address);
  }
  return out;
}

}  // namespace nimbet::ble
