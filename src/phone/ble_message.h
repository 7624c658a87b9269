// The bounded channels that carry the phone's traffic (`wire::BleMessage`, wire/wire.h) to the
// shell's tasks. Include only where a channel end is used: the channel header is heavy.
#pragma once
#include <string>
#include <utility>

#include "wire/wire.h"

#include "ble/link_channels.h"

namespace nimbet::phone {

// Phone command channel: capacity 32, from the phone link to the phone command task. A
// sender waits for room (async_send) or is refused (try_send) while it is full.
inline constexpr std::size_t kPhoneCommandCapacity = 32;
using PhoneCommandChannel = ble::LinkChannel<wire::BleMessage>;

// Connected-device channel: capacity 8, (device name, device address) of each phone the link
// connects to, to the saved-device recorder.
using ble::kConnectedDeviceCapacity;
using ble::ConnectedDevice;
using ConnectedDeviceChannel = ble::LinkChannel<ConnectedDevice>;

}  // namespace nimbet::phone
