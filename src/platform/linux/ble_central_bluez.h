// BlueZ behind the BLE central interface (D-Bus through sdbus-c++). The bus connection is
// made at the first call and runs its own event-loop thread; replies are handed to the
// waiting coroutine through a one-shot channel, so a caller that gives up leaves nothing
// blocked and the late reply is dropped.
#pragma once
#include <memory>
#include <string>

#include "platform/ble_central.h"

namespace nimbet::platform {

// The device at `object_path` ("/org/bluez/hci0/dev_AA_BB_...") of a central made by
// make_bluez_central, with its address as id. Listing the system's devices builds these.
std::shared_ptr<BlePeripheral> bluez_peripheral(const std::shared_ptr<BleCentral>& central, std::string object_path,
                                                std::string address);

}  // namespace nimbet::platform
