// Reaching the phone right now: whether it can be reached, and the direct send of one
// state payload line. The phone messaging transports are not built yet: without a link
// sender nothing can be sent and the send fails with "no link up (BLE down, relay not
// connected)".
#pragma once
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ble/ble_manager.h"
#include "core/error.h"

namespace nimbet::phone {

// True when the phone can be reached now: the link passes its test, or the relay is
// connected. Never fails.
boost::asio::awaitable<bool> phone_link_available(ble::BleManager& ble);

// Sends one line (a compact JSON state payload and a line feed) over the transport in use.
// No retry.
boost::asio::awaitable<Status> replay_to_phone(ble::BleManager& ble, std::string line);

}  // namespace nimbet::phone
