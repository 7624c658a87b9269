// Which saved phones the automatic reconnection tries, and whether it may. Log target
// "app_lib::ble_manager::ble_targets".
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ble/ble_manager.h"
#include "ble/connect_routines.h"

namespace nimbet::ble {

inline constexpr std::string_view kTargetsLogTarget = "app_lib::ble_manager::ble_targets";

// Traces "[NT_TRACE][desktop_ble:reconnect_targets] count={} addresses={}" (the addresses
// joined by commas), sets auto_reconnect to whether the list is non-empty, then replaces the
// targets: two locks, one after the other.
boost::asio::awaitable<void> set_reconnect_targets(BleManager& ble, std::vector<std::string> addresses);

// After a successful connect: appends the address unless listed (exact text), then turns
// auto_reconnect on.
void remember_reconnect_target(BleManager& ble, const std::string& address);

// One attempt by saved address: "No target addresses configured" without targets; refused
// with connection_in_progress while another attempt holds the link; a Connected link is
// success; otherwise the link is claimed (Scanning) and connect_by_saved_address runs under
// the scan-attempt guard. A failure hands a link still Scanning back as Disconnected.
boost::asio::awaitable<Status> connect_saved_targets(BleManager& ble, const ConnectRoutines& routines);

}  // namespace nimbet::ble
