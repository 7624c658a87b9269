// BlueZ behind the BLE central interface (D-Bus through sdbus-c++). One thread of the central
// owns the bus connection: it makes every call, runs the connection through its poll
// descriptor and turns signals into events and notifications. Replies are handed to the
// waiting coroutine through a one-shot channel, so a caller that gives up leaves nothing
// blocked and the late reply is dropped. D-Bus errors become "<error name>: <message>".
#pragma once
#include <memory>
#include <string>

#include "platform/ble_central.h"

namespace nimbet::platform {

// The device at `object_path` ("/org/bluez/hci0/dev_AA_BB_...") of a central made by
// make_bluez_central, with its address as id. Listing an adapter's peripherals builds these.
std::shared_ptr<BlePeripheral> bluez_peripheral(const std::shared_ptr<BleCentral>& central, std::string object_path,
                                                std::string address);

// A UUID text in its lower-case, hyphenated 128-bit form (16- and 32-bit short forms are
// expanded on the Bluetooth base UUID); none when it is not a UUID.
std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace nimbet::platform
