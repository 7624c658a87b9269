// The web UI's look for phones: scan for a while, then list the peripherals the adapter knows
// that advertise the phone's service or carry a name like the phone app's. Connects nothing;
// the adapter it used stays cached for the scanned-device connect.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ble/ble_manager.h"
#include "ble/connect_routines.h"
#include "core/error.h"

namespace nimbet::ble {

struct ScanDevice {
  std::string id;
  std::string name;  // "Unknown" when none is advertised
  std::string address;
  bool operator==(const ScanDevice&) const = default;
};

// [{"id":…,"name":…,"address":…}, …], compact.
std::string scan_devices_json(const std::vector<ScanDevice>& devices);

// Refused with "Already connected or connecting" while a link is up or coming up; otherwise
// Scanning for `duration_secs` (on the manager's Timer), then back to the state found first
// unless something else moved it meanwhile.
boost::asio::awaitable<Result<std::vector<ScanDevice>>> ble_scan(BleManager& ble, const ConnectRoutines& routines,
                                                                 uint64_t duration_secs);

}  // namespace nimbet::ble
