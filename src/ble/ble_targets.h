// Which saved phones the automatic reconnection tries, and the reconnection loop.
//
// The link is not built yet: the loop has nothing to connect with and returns at once.
#pragma once
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ble/ble_manager.h"

namespace nimbet::ble {

// Traces "[NT_TRACE][desktop_ble:reconnect_targets] count={} addresses={}" (info, target
// "ble_targets") and stores the addresses as the reconnect targets.
boost::asio::awaitable<void> compute_reconnect_targets(BleManager& ble, std::vector<std::string> addresses);

// Reconnects to the phone in the background for the life of the program.
boost::asio::awaitable<void> auto_reconnect_loop(std::shared_ptr<BleManager> ble);

}  // namespace nimbet::ble
