// A message from the phone (a JSON object tagged by `type`, or a protobuf command turned into
// the same kinds), and the bounded channels that carry the phone's traffic to the shell's
// tasks. Include only where a channel end is used: the channel header is heavy.
#pragma once
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ble/link_channels.h"

namespace nimbet::phone {

struct BleMessage {
  nlohmann::json body;  // the message object; its "type" names the kind
  std::string type() const {
    auto it = body.find("type");
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  }
};

// Phone command channel: capacity 32, from the phone link to the phone command task. A
// sender waits for room (async_send) or is refused (try_send) while it is full.
inline constexpr std::size_t kPhoneCommandCapacity = 32;
using PhoneCommandChannel = ble::LinkChannel<BleMessage>;

// Connected-device channel: capacity 8, (device name, device address) of each phone the link
// connects to, to the saved-device recorder.
using ble::kConnectedDeviceCapacity;
using ble::ConnectedDevice;
using ConnectedDeviceChannel = ble::LinkChannel<ConnectedDevice>;

}  // namespace nimbet::phone
